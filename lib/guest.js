'use strict';
// quellor/guest: the guest machine's memory as scripts address it: guest
// addresses and pointer paths, the value types with their big-endian
// decoding, reads of one value, watch lists of many read together, and the
// session. The reader is an argument: the add-on (main memory only, one
// read a value) or the tracker (quellor/tracker: both memories, ranges read
// in one call); only a session loads anything itself.
const { GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS, locate, toOffset } = require('./memory');
const { PointerError, pointerPath, read, readBytes, resolve } = require('./pointers');
const { TYPE_NAMES, guestType } = require('./types');
const { watchList } = require('./watch');
const { readWatchFile } = require('./watchfile');

// A session loads the tracker's add-on, so its module is loaded with the
// first: this layer over the three functions' add-on, and the command's
// --help, load no add-on.
function session(options) {
  return require('./session').session(options);
}

module.exports = {
  GUEST_SIZE, MEM2_MIRRORS, MEM2_SIZE, MIRRORS, PointerError, TYPE_NAMES, guestType, locate, pointerPath, read,
  readBytes, readWatchFile, resolve, session, toOffset, watchList,
};
