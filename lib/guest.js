'use strict';
// The guest machine's memory as scripts address it.

// The guest memory: one mapped view of exactly this many bytes.
const GUEST_SIZE = 0x2000000;

module.exports = { GUEST_SIZE };
