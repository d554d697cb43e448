'use strict';
// What the build script says and does for the Node.js that runs it.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { headers, root, run, scratchFolder, skipHeaders } = require('./support/package');

// What a build of the add-ons needs from the package, for the copies that
// the build tests build in.
const BUILD_SOURCES = ['binding.gyp', 'warnings.gypi', 'index.js', 'lib', 'src', 'scripts'];
const scratch = scratchFolder();

// The node-gyp that npm hands to the tests' own build, or the one in the
// npm beside this node.
const nodeGyp = process.env.npm_config_node_gyp
  ?? path.join(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
const skipNodeGyp = !fs.existsSync(nodeGyp) && 'no node-gyp: run the tests with npm test';

// The environment without npm's settings (an .npmrc's nodedir among them),
// and one where node-gyp can download nothing.
const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
const offline = { npm_config_node_gyp: nodeGyp, npm_config_devdir: path.join(scratch, 'devdir'),
  npm_config_dist_url: 'http://127.0.0.1:9' };

// The build script's refusals, each one message on stderr and status 1,
// before node-gyp does anything.
test('the build script says what to set or install when it has no usable headers or no node-gyp', { skip: skipNodeGyp }, () => {
  const copy = path.join(scratch, 'build-messages');
  fs.mkdirSync(path.join(copy, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(root, 'scripts', 'build.js'), path.join(copy, 'scripts', 'build.js'));
  // Headers of Node.js 99 (ABI 999), installed and in a source tree.
  const version99 = ['#define NODE_MAJOR_VERSION 99', '#define NODE_MINOR_VERSION 0', '#define NODE_PATCH_VERSION 0',
    '#define NODE_MODULE_VERSION 999'].join('\n');
  const [fakeHeaders, fakeSource] = [['headers-999', 'include/node'], ['source-999', 'src']].map(([name, folder]) => {
    const dir = path.join(scratch, name);
    fs.mkdirSync(path.join(dir, folder), { recursive: true });
    fs.writeFileSync(path.join(dir, folder, 'node_version.h'), version99);
    return dir;
  });
  // A node with no headers and no npm beside it, as from a bare download.
  const bareNode = path.join(scratch, 'bare', 'bin', path.basename(process.execPath));
  fs.mkdirSync(path.dirname(bareNode), { recursive: true });
  try {
    fs.linkSync(process.execPath, bareNode);
  } catch {
    fs.copyFileSync(process.execPath, bareNode);
  }
  const cases = [
    { node: process.execPath, env: { npm_config_nodedir: fakeHeaders },
      says: new RegExp(`npm_config_nodedir is ${fakeHeaders}, whose headers are Node\\.js v99\\.0\\.0 \\(ABI 999\\), but this is Node\\.js ${process.version} \\(ABI ${process.versions.modules}\\).*Set npm_config_nodedir to the prefix of this Node\\.js`) },
    { node: process.execPath, env: { npm_config_nodedir: fakeSource },
      says: new RegExp(`npm_config_nodedir is ${fakeSource}, whose headers are Node\\.js v99\\.0\\.0 \\(ABI 999\\)`) },
    { node: process.execPath, env: { npm_config_nodedir: scratch },
      says: /npm_config_nodedir is .*, which holds no Node\.js headers \(include\/node\/node_version\.h, or src\/node_version\.h in a Node\.js source tree\)/ },
    { node: bareNode, env: {}, says: /cannot find node-gyp, which builds the add-on.*set npm_config_node_gyp/ },
    ...[path.join(scratch, 'no-such-node-gyp.js'), scratch].map((wrong) => ({ node: process.execPath, env: { npm_config_node_gyp: wrong },
      says: new RegExp(`npm_config_node_gyp is ${wrong}, which is not a file\\. Set it to node-gyp's bin/node-gyp\\.js, or unset it`) })),
    { node: bareNode, env: offline,
      says: new RegExp(`cannot build: the headers of Node\\.js ${process.version} are not installed and could not be downloaded \\(.+\\)\\. Install them .*or set npm_config_nodedir`) },
  ];
  for (const { node, env, says } of cases) {
    const built = spawnSync(node, [path.join(copy, 'scripts', 'build.js'), '--install'],
      { encoding: 'utf8', env: { ...clean, ...env } });
    assert.equal(built.status, 1, built.stderr);
    const lines = built.stderr.trim().split('\n');
    assert.equal(lines.length, 1, built.stderr);
    assert.match(lines[0], new RegExp(`^quellor: ${says.source}`));
  }
  assert.ok(!fs.existsSync(path.join(copy, 'build')), 'nothing was configured');
});

test('a rebuild builds for the Node.js that runs it, whatever the last configure was for', { skip: skipHeaders || skipNodeGyp }, () => {
  const copy = path.join(scratch, 'rebuild');
  for (const entry of [...BUILD_SOURCES, 'test/standin']) {
    fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
  }
  // This node's headers, but saying ABI 999.
  const otherPrefix = path.join(scratch, 'headers-abi-999');
  const other = path.join(otherPrefix, 'include', 'node');
  fs.mkdirSync(other, { recursive: true });
  for (const entry of fs.readdirSync(headers).filter((name) => name !== 'node_version.h')) {
    fs.symlinkSync(path.join(headers, entry), path.join(other, entry));
  }
  fs.writeFileSync(path.join(other, 'node_version.h'), fs.readFileSync(path.join(headers, 'node_version.h'), 'utf8')
    .replace(/#define NODE_MODULE_VERSION \d+/, '#define NODE_MODULE_VERSION 999'));
  const load = () => spawnSync(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(copy)})).join()`],
    { encoding: 'utf8' });
  // The targets configured, and whether warnings are errors: C++ flags after
  // Node's own, where -Wextra must not undo its -Wno-unused-parameter.
  const configured = () => {
    const makefiles = fs.readdirSync(path.join(copy, 'build')).filter((name) => name.endsWith('.mk')).sort();
    const flags = /^CFLAGS_CC_Release :=((?:.*\\\n)*.*)/m.exec(fs.readFileSync(path.join(copy, 'build', 'quellor.target.mk'), 'utf8'))[1];
    assert.ok(flags.lastIndexOf('-Wno-unused-parameter') > flags.lastIndexOf('-Wextra'), flags);
    return { makefiles, werror: flags.includes('-Werror') };
  };
  const addonAlone = { makefiles: ['quellor.target.mk', 'quellor_tracker.target.mk'], werror: false };

  // `npm rebuild` runs the install script (--install); the project's own
  // builds (tests, demo, bench) run it bare.
  for (const [args, expected] of [[['--install'], addonAlone],
    [[], { makefiles: ['quellor.target.mk', 'quellor_tracker.target.mk', 'test_programs.target.mk'], werror: true }]]) {
    const stale = { ...process.env, npm_config_nodedir: otherPrefix };
    run(process.execPath, [nodeGyp, 'configure'], { cwd: copy, env: stale });
    run(process.execPath, [nodeGyp, 'build', '--jobs=max'], { cwd: copy, env: stale });
    assert.deepEqual(configured(), addonAlone, 'node-gyp on its own, as Electron\'s rebuild runs it');
    assert.match(load().stderr, /built for Node ABI 999/);
    run(process.execPath, [path.join(copy, 'scripts', 'build.js'), ...args]);
    assert.equal(load().stdout.trim(), 'attach,detach,readProcessMemory', args.join());
    assert.deepEqual(configured(), expected, args.join());
  }
});

test('a Node.js source tree as npm_config_nodedir, or a target of this Node.js, builds offline with local headers',
  { skip: skipHeaders || skipNodeGyp }, () => {
    const copy = path.join(scratch, 'local-headers');
    for (const entry of BUILD_SOURCES) {
      fs.cpSync(path.join(root, entry), path.join(copy, entry), { recursive: true });
    }
    // A source tree's layout of this node's headers: common.gypi at the top,
    // Node's own headers in src, V8's and libuv's in deps.
    const source = path.join(scratch, 'node-source');
    for (const folder of ['src', 'deps/v8/include', 'deps/uv/include']) {
      fs.mkdirSync(path.dirname(path.join(source, folder)), { recursive: true });
      fs.symlinkSync(headers, path.join(source, folder));
    }
    fs.symlinkSync(path.join(headers, 'common.gypi'), path.join(source, 'common.gypi'));
    const prefix = path.resolve(headers, '..', '..');
    for (const [label, env, nodedir] of [['a source tree', { npm_config_nodedir: source }, source],
      ['a target of this Node.js', { npm_config_target: process.versions.node }, prefix]]) {
      fs.rmSync(path.join(copy, 'build'), { recursive: true, force: true });
      run(process.execPath, [path.join(copy, 'scripts', 'build.js'), '--install'], { env: { ...clean, ...offline, ...env } });
      assert.ok(fs.readFileSync(path.join(copy, 'build', 'config.gypi'), 'utf8').includes(`"nodedir": ${JSON.stringify(nodedir)}`),
        `${label}: built against ${nodedir}`);
      const loaded = run(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(copy)})).join()`]);
      assert.equal(loaded.stdout.trim(), 'attach,detach,readProcessMemory', label);
    }
  });
