'use strict';
// The add-on, or an Error that says why it can't be loaded and how to fix it.
module.exports = require('./lib/loader').loadAddon('quellor');
