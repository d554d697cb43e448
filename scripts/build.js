'use strict';
// Builds the add-on and the stand-in emulator with node-gyp. Uses the
// headers installed beside the running node when there are any, so the
// build never downloads them; elsewhere node-gyp fetches them as usual.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  try {
    return require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] });
  } catch {
    // npm ships one beside itself.
    return path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules',
      'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  }
}

function nodeGyp(...args) {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  if (fs.existsSync(path.join(prefix, 'include', 'node', 'node.h'))) {
    args.push(`--nodedir=${prefix}`);
  }
  const result = spawnSync(process.execPath, [nodeGypScript(), ...args],
    { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (!fs.existsSync(path.join(root, 'build', 'config.gypi'))) nodeGyp('configure');
nodeGyp('build');
