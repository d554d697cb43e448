'use strict';
// Loads the native add-on, or says why it can't and how to fix it.
const fs = require('node:fs');
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'Release', 'quellor.node');

function loadError(cause) {
  const fix = 'Fix: run `npm rebuild quellor` with the Node.js that will load it; '
    + 'for Electron and other hosts, rebuild for their ABI (`npx @electron/rebuild`).';
  let why;
  const abi = /NODE_MODULE_VERSION (\d+)\.\s+This version of Node\.js requires\s+NODE_MODULE_VERSION (\d+)/
    .exec(cause.message);
  if (!fs.existsSync(addonPath)) {
    why = 'it is not built';
  } else if (abi) {
    why = `it was built for Node ABI ${abi[1]}, and this runtime is ABI ${abi[2]}`;
  } else if (/invalid ELF header|not a valid Win32 application|wrong ELF class|mach-o/i.test(cause.message)) {
    why = `it was built for another platform or architecture (this is ${process.platform}-${process.arch})`;
  } else {
    why = `it could not be loaded: ${cause.message}`;
  }
  return new Error(`quellor: cannot load ${addonPath}: ${why}. ${fix}`, { cause });
}

try {
  module.exports = require(addonPath);
} catch (error) {
  throw loadError(error);
}
