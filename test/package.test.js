'use strict';
// The package as users meet it: require and import, what a failed load
// says, the typings, what the tarball holds, and what the build script says
// and does for the Node.js that runs it.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { root } = require('../tools/processes');

// What a build of the add-ons needs from the package, for the copies that
// the build tests build in.
const BUILD_SOURCES = ['binding.gyp', 'warnings.gypi', 'index.js', 'lib', 'quellor.cc', 'tracker.cc', 'glue.h',
  'read_result.h', 'target_process.h', 'emulator_discovery.cc', 'emulator_discovery.h', 'platform', 'scripts'];
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-package-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const headers = path.join(path.dirname(process.execPath), '..', 'include', 'node');
const skipHeaders = !fs.existsSync(path.join(headers, 'node.h')) && 'no Node.js headers beside this node';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result;
}

// A shared library built from C++ source, against this node's headers with
// the C++ standard they need.
function compile(output, source, extra = []) {
  const file = `${output}.cc`;
  fs.writeFileSync(file, source);
  const std = /-std=(gnu\+\+\d+)/.exec(fs.readFileSync(path.join(headers, 'common.gypi'), 'utf8'))[1];
  run('g++', [`-std=${std}`, '-shared', '-fPIC', `-I${headers}`, file, '-o', output, ...extra]);
}

test("require('quellor') gives the add-on's three functions, in order", () => {
  const loaded = run(process.execPath, ['-p', `Object.keys(require(${JSON.stringify(root)})).join()`]);
  assert.equal(loaded.stdout.trim(), 'attach,detach,readProcessMemory');
});

test('import gives the same three functions, as named exports and as the default export', () => {
  const importer = `
    import quellor, * as namespace from 'quellor';
    import { attach, detach, readProcessMemory } from ${JSON.stringify(path.join(root, 'index.mjs'))};
    import { createRequire } from 'node:module';
    const required = createRequire(import.meta.url)('quellor');
    console.log(JSON.stringify({
      named: Object.keys(namespace),
      same: quellor === required && attach === required.attach && detach === required.detach
        && readProcessMemory === required.readProcessMemory && namespace.attach === attach,
    }));`;
  const imported = run(process.execPath, ['--input-type=module', '-e', importer], { cwd: root });
  assert.deepEqual(JSON.parse(imported.stdout), { named: ['attach', 'default', 'detach', 'readProcessMemory'], same: true });
});

// Loads a copy of the loader whose add-on file is whatever `make` makes it,
// in the main thread, or in a worker (`worker`), or in a worker after the
// main thread has loaded it (`main, then worker`), or in the main thread
// while a worker that loaded it runs (`worker, then main`); gives the
// message of the Error it throws.
function loadMessage(name, make, { threads = 'main' } = {}) {
  const dir = path.join(scratch, 'load', name);
  const addon = path.join(dir, 'build', 'Release', 'quellor.node');
  fs.mkdirSync(path.dirname(addon), { recursive: true });
  fs.copyFileSync(path.join(root, 'index.js'), path.join(dir, 'index.js'));
  fs.cpSync(path.join(root, 'lib', 'loader.js'), path.join(dir, 'lib', 'loader.js'));
  make?.(addon, dir);
  const load = `try { require(${JSON.stringify(dir)}); console.log('{}'); }
    catch (e) { console.log(JSON.stringify({ name: e.constructor.name, message: e.message })); }`;
  const worker = (source) => `new (require('node:worker_threads').Worker)(${JSON.stringify(source)}, { eval: true })`;
  const script = {
    main: load,
    worker: worker(load),
    'main, then worker': `require(${JSON.stringify(dir)}); ${worker(load)};`,
    'worker, then main': `const w = ${worker(`require(${JSON.stringify(dir)});
      require('node:worker_threads').parentPort.postMessage('loaded'); setInterval(() => {}, 1000);`)};
      w.once('message', () => { ${load}; w.terminate(); });`,
  }[threads];
  const loaded = run(process.execPath, ['-e', script]);
  const error = JSON.parse(loaded.stdout);
  assert.equal(error.name, 'Error', `${name}: ${loaded.stdout}`);
  assert.ok(error.message.startsWith(`quellor: cannot load ${addon}: `), error.message);
  assert.doesNotMatch(error.message, /\.\s*\./, 'no doubled full stop');
  return error.message;
}

const ADDON = (abi, register = 'NODE_MODULE(quellor, init)') => `#include <node.h>
  static void init(v8::Local<v8::Object>) {}
  ${abi ? `#undef NODE_MODULE_VERSION\n#define NODE_MODULE_VERSION ${abi}` : ''}
  ${register}`;

test('a failed load names the file, its true cause and the fix', { skip: skipHeaders }, () => {
  const rebuild = /Fix: .*run `npm rebuild quellor` with the Node\.js that loads it/;
  const withElfMachine = (machine) => (file) => {
    fs.copyFileSync(path.join(root, 'build', 'Release', 'quellor.node'), file);
    const elf = fs.readFileSync(file);
    elf.writeUInt16LE(machine, 18);
    fs.writeFileSync(file, elf);
  };
  // The headers of a Windows x64 DLL: DOS stub, PE signature, machine.
  const windowsDll = (file) => {
    const pe = Buffer.alloc(512);
    pe.write('MZ', 0, 'latin1');
    pe.writeUInt32LE(0x80, 0x3c);
    pe.write('PE\0\0', 0x80, 'latin1');
    pe.writeUInt16LE(0x8664, 0x84);
    fs.writeFileSync(file, pe);
  };
  // A library that needs a version of a library the system has in an
  // older form, as a build from a newer system needs its newer glibc.
  const needsNewerGlibc = (file, dir) => {
    const library = path.join(dir, 'libquellor_c.so');
    const versioned = (version) => {
      const versions = path.join(dir, 'versions.map');
      fs.writeFileSync(versions, `${version} { global: quellor_c; local: *; };`);
      compile(library, 'extern "C" int quellor_c() { return 0; }', [`-Wl,--version-script=${versions}`]);
    };
    versioned('GLIBC_9.99');
    compile(file, 'extern "C" int quellor_c(); int f() { return quellor_c(); }', [library, `-Wl,-rpath,${dir}`]);
    versioned('GLIBC_2.2.5');
  };
  const cases = [
    { name: 'missing', make: null,
      why: /it is not built\. Fix: build it with `npm rebuild quellor` \(an install with --ignore-scripts skips the build/ },
    { name: 'abi', make: (file) => compile(file, ADDON(999)),
      why: new RegExp(`it was built for Node ABI 999, and this runtime \\(Node\\.js ${process.version}\\) is ABI ${process.versions.modules}\\. ${rebuild.source}`) },
    { name: 'windows', make: windowsDll, why: /it was built for another platform or architecture \(win32-x64\), and this is linux-x64\. Fix: build it on this machine/ },
    // glibc's own message for this one is "No such file or directory".
    { name: 'arm64', make: withElfMachine(183), why: /it was built for another platform or architecture \(linux-arm64\), and this is linux-x64\. Fix: build it on this machine/ },
    { name: 'not an add-on', make: (file) => compile(file, 'int quellor_nothing() { return 0; }'),
      why: /the file registered no Node\.js add-on when it was loaded \(it is not a build of this add-on\)\. Fix: replace it/ },
    { name: 'empty', make: (file) => fs.writeFileSync(file, ''), why: /it is not a loadable add-on, damaged or left incomplete \(.*file too short\)/ },
    // Cut short within its segments, which the system's loader would map past the end of the file (SIGBUS),
    // and by its last byte, of the section header table.
    ...[1024, 0.5, -1].map((cut) => ({ name: `cut to ${cut}`, make: (file) => {
      const build = fs.readFileSync(path.join(root, 'build', 'Release', 'quellor.node'));
      fs.writeFileSync(file, build.subarray(0, Number.isInteger(cut) ? cut : Math.floor(build.length * cut)));
    }, why: /it is not a loadable add-on, damaged or left incomplete \(the file is \d+ bytes, and its headers need \d+\)\. Fix: build it again: run `npm rebuild quellor`/ })),
    { name: 'library missing', make: (file, dir) => {
      compile(path.join(dir, 'libquellor_gone.so'), 'int quellor_gone() { return 0; }');
      compile(file, 'int quellor_gone(); int f() { return quellor_gone(); }', [`-L${dir}`, '-lquellor_gone']);
      fs.rmSync(path.join(dir, 'libquellor_gone.so'));
    }, why: /a library it needs is missing \(libquellor_gone\.so\)\. Fix: install that library/ },
    { name: 'symbol missing', make: (file) => compile(file, 'extern int quellor_absent; int f() { return quellor_absent; }'),
      why: new RegExp(`built for another runtime than Node\\.js ${process.version}: a symbol it needs, quellor_absent, is not there\\. ${rebuild.source}`) },
    { name: 'glibc', make: needsNewerGlibc,
      why: /it needs the C library glibc 9\.99 or later, and this system has glibc \d+\.\d+\. Fix: build it on this system .*glibc 2\.32 or later/ },
  ];
  for (const { name, make, why } of cases) assert.match(loadMessage(name, make), why, name);

  // A build that registers once per process can't load in a thread after
  // another; rebuilding the same old sources would not change that. A file
  // no thread loaded before registers nothing because it is no add-on.
  for (const threads of ['main, then worker', 'worker, then main']) {
    const message = loadMessage(threads, (file) => compile(file, ADDON()), { threads });
    assert.match(message, /another thread of this process loaded it first, and this build registers once per process \(it is not context-aware/, threads);
    assert.doesNotMatch(message, /ABI|damaged|another runtime/, threads);
  }
  const noAddonInWorker = loadMessage('not an add-on, in a worker', (file) => compile(file, 'int quellor_nothing() { return 0; }'),
    { threads: 'worker' });
  assert.match(noAddonInWorker, /the file registered no Node\.js add-on when it was loaded \(it is not a build of this add-on\)\. Fix: replace it/);
});

const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
const skipTypes = !fs.existsSync(tsc) && !process.env.CI && 'TypeScript is not installed: run npm install';

test('the typings accept the real contract and refuse what it refuses, required and imported', { skip: skipTypes }, () => {
  const types = path.join(__dirname, 'types');
  run(process.execPath, [tsc, '--noEmit', '--strict', '--skipLibCheck', path.join(types, 'usage.ts')], { cwd: root });
  run(process.execPath, [tsc, '--noEmit', '--strict', '--skipLibCheck', '--module', 'nodenext', '--moduleResolution', 'nodenext',
    path.join(types, 'usage.mts'), path.join(types, 'usage.cts')], { cwd: root });
});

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
    'binding.gyp', 'warnings.gypi', 'quellor.cc', 'read_result.h', 'emulator_discovery.cc', 'emulator_discovery.h',
    'tracker.cc', 'glue.h', 'target_process.h', 'platform/process.h',
    'platform/process_linux.cc', 'platform/process_win.cc', 'scripts/build.js', 'bin/quellor.js',
    'lib/emulators.js', 'lib/guest.js', 'lib/guest.mjs', 'lib/guest.d.ts', 'lib/hex.js', 'lib/limits.js',
    'lib/loader.js', 'lib/memory.js', 'lib/pointers.js', 'lib/reasons.js', 'lib/session.js', 'lib/types.js',
    'lib/watch.js', 'lib/tracker.js', 'lib/tracker.mjs', 'lib/tracker.d.ts'];
  for (const file of needed) assert.ok(files.includes(file), `${file} is missing from ${files.join(', ')}`);
  // Add-on files only as prebuilts, named by add-on, runtime, ABI and libc.
  const unwanted = files.filter((file) => /^(standin|test|tools|bench|demo|build|\.ci|node_modules)\/|Dolphin/.test(file)
    || (file.endsWith('.node') && !/^prebuilds\/(linux-x64\/\w+\.node\.abi\d+\.glibc|win32-x64\/\w+\.node\.abi\d+)\.node$/.test(file)));
  assert.deepEqual(unwanted, []);
});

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
  for (const entry of [...BUILD_SOURCES, 'standin']) {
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
    [[], { makefiles: ['quellor.target.mk', 'quellor_tracker.target.mk', 'standin.target.mk'], werror: true }]]) {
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
