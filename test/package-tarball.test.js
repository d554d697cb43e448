'use strict';
// What the published tarball holds.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { root, run } = require('./support/package');

// npm runs the tests with npm_execpath set to its own script; run that with
// this node, as the node that the tests run on may have no npm beside it.
function npm(args, options) {
  const script = process.env.npm_execpath;
  return script && /\.[cm]?js$/.test(script)
    ? run(process.execPath, [script, ...args], options)
    : run(process.platform === 'win32' ? 'npm.cmd' : 'npm', args, options);
}

test('the package holds what building and using it need, and no stand-in, tests or build output but the prebuilts', () => {
  const [packed] = JSON.parse(npm(['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root }).stdout);
  const files = packed.files.map((file) => file.path).sort();
  const needed = ['package.json', 'README.md', 'LICENSE', 'CHANGELOG.md', 'index.js', 'index.mjs', 'index.d.ts',
    'binding.gyp', 'warnings.gypi', 'src/addon.gypi', 'src/binding/quellor.cc', 'src/binding/read_result.h',
    'src/search/emulator_discovery.cc', 'src/search/emulator_discovery.h', 'src/binding/tracker.cc',
    'src/binding/scan.cc', 'src/binding/scan.h', 'src/binding/glue.h', 'src/binding/target_process.h',
    'src/platform/process.h', 'src/platform/process_linux.cc', 'src/platform/object_mapping_linux.cc',
    'src/platform/process_win.cc', 'scripts/build.js', 'bin/quellor.js',
    'lib/emulators.js', 'lib/guest.js', 'lib/guest.mjs', 'lib/guest.d.ts', 'lib/hex.js', 'lib/limits.js',
    'lib/loader.js', 'lib/memory.js', 'lib/pointers.js', 'lib/reasons.js', 'lib/session.js', 'lib/types.js',
    'lib/watch.js', 'lib/tracker.js', 'lib/tracker.mjs', 'lib/tracker.d.ts', 'lib/scan.js', 'lib/scan.mjs', 'lib/scan.d.ts',
    'lib/cli/scan.js', 'lib/watchfile.js', 'lib/printable.js', 'lib/serve.js', 'lib/serve.mjs', 'lib/serve.d.ts',
    'lib/feed.js', 'lib/page/index.html', 'lib/page/page.js', 'lib/page/page.css'];
  // Every script module, the command's and every native source, whatever
  // "files" says: a user's require or build needs each.
  const shipped = ['lib', 'bin', 'src'].flatMap((folder) => fs.readdirSync(path.join(root, folder), { recursive: true })
    .map((name) => `${folder}/${name.split(path.sep).join('/')}`)
    .filter((name) => fs.statSync(path.join(root, name)).isFile()));
  for (const file of [...needed, ...shipped]) assert.ok(files.includes(file), `${file} is missing from ${files.join(', ')}`);
  // Add-on files only as prebuilts, named by add-on, runtime, ABI and libc.
  const unwanted = files.filter((file) => /^(standin|test|bench|demo|build|tools|\.ci|node_modules)\/|Dolphin/.test(file)
    || (file.endsWith('.node') && !/^prebuilds\/(linux-x64\/\w+\.node\.abi\d+\.glibc|win32-x64\/\w+\.node\.abi\d+)\.node$/.test(file)));
  assert.deepEqual(unwanted, []);
});
