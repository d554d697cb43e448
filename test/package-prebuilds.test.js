'use strict';
// The prebuilt add-ons: which file the loader takes and what it says when
// none loads, and when an install uses a prebuilt instead of building, on
// copies of the package with prebuilts made from this clone's build; and
// what the shipped Linux prebuilts (npm run prebuilds) need of the system.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const { root } = require('./support/processes');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-prebuilds-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const headers = path.join(path.dirname(process.execPath), '..', 'include', 'node');
const skipHeaders = !fs.existsSync(path.join(headers, 'node.h')) && 'no Node.js headers beside this node';
const abi = process.versions.modules;
const built = path.join(root, 'build', 'Release', 'quellor.node');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}${result.stderr}`);
  return result;
}

// Shared libraries the fixtures need, compiled once against this node's
// headers: an add-on for ABI 999, one that registers and exports nothing,
// and a library that is no add-on.
let libraries;
function compiled() {
  if (libraries) return libraries;
  const std = /-std=(gnu\+\+\d+)/.exec(fs.readFileSync(path.join(headers, 'common.gypi'), 'utf8'))[1];
  const compile = (name, source) => {
    const output = path.join(scratch, `${name}.so`);
    fs.writeFileSync(`${output}.cc`, source);
    run('g++', [`-std=${std}`, '-shared', '-fPIC', `-I${headers}`, `${output}.cc`, '-o', output]);
    return output;
  };
  const addon = (extra) => `#include <node.h>\nstatic void init(v8::Local<v8::Object>) {}\n${extra}\nNODE_MODULE(quellor, init)`;
  libraries = {
    abi999: compile('abi999', addon('#undef NODE_MODULE_VERSION\n#define NODE_MODULE_VERSION 999')),
    empty: compile('empty', addon('')),
    noAddon: compile('no-addon', 'int quellor_nothing() { return 0; }'),
  };
  return libraries;
}

// A copy of the package's loader and install script, with node-gyp-build
// beside it, whose build/Release/quellor.node and prebuilds/linux-x64/ hold
// the given files: { 'quellor.node.abi115.glibc.node': source, ... }, a
// source being a file to copy or a function that writes one.
let copies = 0;
function packageCopy({ build = null, prebuilds = {} }) {
  const dir = path.join(scratch, `package-${copies += 1}`);
  for (const entry of ['index.js', 'lib/loader.js', 'scripts/build.js', 'node_modules/node-gyp-build']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), { recursive: true });
  }
  const place = (file, source) => {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    if (typeof source === 'function') source(file);
    else fs.copyFileSync(source, file);
  };
  if (build) place(path.join(dir, 'build', 'Release', 'quellor.node'), build);
  for (const [name, source] of Object.entries(prebuilds)) place(path.join(dir, 'prebuilds', 'linux-x64', name), source);
  return dir;
}

// What loading the copy gives: the add-on file it loaded and its exports'
// names, or the message of the Error it threw.
function load(dir) {
  const loaded = run(process.execPath, ['-e', `try {
      const keys = Object.keys(require(${JSON.stringify(dir)})).join();
      console.log(JSON.stringify({ file: Object.keys(require.cache).find((key) => key.endsWith('.node')), keys }));
    } catch (e) { console.log(JSON.stringify({ message: e.message })); }`]);
  return JSON.parse(loaded.stdout);
}

const cutShort = (file) => {
  const whole = fs.readFileSync(built);
  fs.writeFileSync(file, whole.subarray(0, whole.length >> 1));
};
const onlyRunsOnLinux = process.platform !== 'linux' && 'the fixtures are Linux builds';

test('the loader takes a build here that loads, else the prebuilt for this ABI, picked by add-on name and tags',
  { skip: onlyRunsOnLinux || skipHeaders }, () => {
    const { abi999, noAddon } = compiled();
    const prebuilt = `quellor.node.abi${abi}.glibc.node`;
    const cases = [
      { name: 'a build that loads comes first', build: built, prebuilds: { [prebuilt]: built }, loads: 'build/Release/quellor.node' },
      { name: 'a stale build, for another ABI, gives way', build: abi999, prebuilds: { [prebuilt]: built }, loads: `prebuilds/linux-x64/${prebuilt}` },
      // By tags alone (node-gyp-build's own pick) the other add-on's file,
      // tagged more closely, would win; another ABI's file never does.
      { name: 'the file of this add-on, for this ABI',
        prebuilds: { [`quellor.node.abi${abi}.node`]: built, [`quellor_tracker.node.abi${abi}.glibc.node`]: noAddon,
          'quellor.node.abi999.glibc.node': abi999 },
        loads: `prebuilds/linux-x64/quellor.node.abi${abi}.node` },
    ];
    for (const { name, build, prebuilds, loads } of cases) {
      const dir = packageCopy({ build, prebuilds });
      assert.deepEqual(load(dir), { file: path.join(dir, loads), keys: 'attach,detach,readProcessMemory' }, name);
    }
  });

test('when nothing loads, the Error names each file tried, why it failed, and the fix', { skip: onlyRunsOnLinux || skipHeaders }, () => {
  const { abi999 } = compiled();
  const prebuilt = `quellor.node.abi${abi}.glibc.node`;
  const stale = `it was built for Node ABI 999, and this runtime \\(Node\\.js ${process.version}\\) is ABI ${abi}`;
  const rebuild = 'Fix: run `npm rebuild quellor` with the Node\\.js that loads it';
  const cases = [
    { name: 'stale build, damaged prebuilt', build: abi999, prebuilds: { [prebuilt]: cutShort },
      says: (dir) => `${dir}/build/Release/quellor\\.node: ${stale}; nor ${dir}/prebuilds/linux-x64/${prebuilt}: `
        + `it is not a loadable add-on, damaged or left incomplete \\(the file is \\d+ bytes, and its headers need \\d+\\)\\. ${rebuild}` },
    { name: 'stale build, prebuilts for other ABIs', build: abi999,
      prebuilds: { 'quellor.node.abi2.glibc.node': built, 'quellor.node.abi1.glibc.node': built },
      says: (dir) => `${dir}/build/Release/quellor\\.node: ${stale}; and no prebuilt one in ${dir}/prebuilds/linux-x64 is for `
        + `Node\\.js ${process.version} \\(ABI ${abi}\\): they are for Node\\.js ABI 1, 2\\. ${rebuild}` },
    { name: 'no build, prebuilts for another ABI', prebuilds: { 'quellor.node.abi1.glibc.node': built },
      says: (dir) => `${dir}/build/Release/quellor\\.node: it is not built; and no prebuilt one in ${dir}/prebuilds/linux-x64 `
        + 'is for .*: they are for Node\\.js ABI 1\\. Fix: build it with `npm rebuild quellor` \\(an install with --ignore-scripts' },
  ];
  for (const { name, build, prebuilds, says } of cases) {
    const dir = packageCopy({ build, prebuilds });
    assert.match(load(dir).message ?? '', new RegExp(`^quellor: cannot load ${says(dir)}`), name);
  }
});

// The environment without npm's settings, where a source build stops at
// once: its npm_config_nodedir holds no headers.
const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
const noHeaders = { npm_config_nodedir: scratch };
const SOURCE_BUILD = /quellor: npm_config_nodedir is .*, which holds no Node\.js headers/;

test('an install uses the prebuilt that loads here and builds nothing; without one, or told to, it builds',
  { skip: onlyRunsOnLinux || skipHeaders }, () => {
    const { empty } = compiled();
    const prebuilt = `quellor.node.abi${abi}.glibc.node`;
    const cases = [
      { name: 'a prebuilt that loads', prebuilds: { [prebuilt]: built }, env: {}, status: 0,
        says: new RegExp(`^quellor: using the prebuilt prebuilds/linux-x64/${prebuilt} \\(npm_config_build_from_source=true builds`) },
      { name: '--build-from-source', prebuilds: { [prebuilt]: built }, env: { npm_config_build_from_source: 'true' },
        status: 1, says: SOURCE_BUILD },
      // Loaded unchecked, this file would kill the installing process (SIGBUS).
      { name: 'a damaged prebuilt', prebuilds: { [prebuilt]: cutShort }, env: {}, status: 1,
        says: new RegExp(`quellor: the prebuilt add-on does not load here \\(.+\\): building from source\\n${SOURCE_BUILD.source}`) },
      { name: 'a prebuilt without the three functions', prebuilds: { [prebuilt]: empty }, env: {}, status: 1,
        says: new RegExp(`does not load here \\(.*${prebuilt} exports nothing\\): building from source\\n${SOURCE_BUILD.source}`) },
      { name: 'prebuilts for other ABIs only', prebuilds: { 'quellor.node.abi1.glibc.node': built }, env: {}, status: 1,
        says: new RegExp(`quellor: no prebuilt quellor for Node\\.js ${process.version} \\(ABI ${abi}\\) on linux-x64: `
          + `building from source\\n${SOURCE_BUILD.source}`) },
      { name: 'no prebuilts', prebuilds: {}, env: {}, status: 1, says: new RegExp(`^${SOURCE_BUILD.source}`) },
    ];
    for (const { name, prebuilds, env, status, says } of cases) {
      const dir = packageCopy({ prebuilds });
      const installed = spawnSync(process.execPath, [path.join(dir, 'scripts', 'build.js'), '--install'],
        { encoding: 'utf8', env: { ...clean, ...noHeaders, ...env } });
      assert.equal(installed.status, status, `${name}: ${installed.stderr}`);
      assert.match(installed.stderr, says, name);
      assert.ok(!fs.existsSync(path.join(dir, 'build')), `${name}: nothing was configured or built`);
    }
  });

// The highest symbol versions the Linux prebuilts may need: what each tested
// line's official node needs itself (glibc 2.28; GCC 5's libstdc++, its C++
// ABI and libgcc), so that they load wherever that node runs.
const FLOOR = { GLIBC: '2.28', GLIBCXX: '3.4.21', CXXABI: '1.3.9', GCC: '4.8.0' };
// Unversioned undefined symbols are the engine's and Node's, which the node
// that loads the add-on defines; else weak ones: the C runtime's hooks, and
// the glibc 2.32 functions that errors_linux.cc does without where absent.
const ENGINE_OR_NODE = /^(_ZN2v8|_ZNK2v8|_ZN4node|_ZNK4node|napi_|node_|uv_)/;
const WEAK_ALLOWED = new Set(['__gmon_start__', '_ITM_deregisterTMCloneTable', '_ITM_registerTMCloneTable',
  'strerrordesc_np', 'strerrorname_np']);
const prebuilds = path.join(root, 'prebuilds');
const skipPrebuilds = !fs.existsSync(prebuilds) && !process.env.CI && 'no prebuilds: npm run prebuilds makes them';

const newer = (a, b) => {
  const [x, y] = [a, b].map((version) => version.split('.').map(Number));
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) > (y[i] ?? 0);
  }
  return false;
};

// What of a library's dynamic symbols (objdump -T) no system of the floor
// would give it: versions past the floor, or unknown, and unversioned
// undefined symbols that aren't the engine's, Node's or allowed weak.
function beyondFloor(objdump) {
  return objdump.split('\n').filter((line) => line.includes('*UND*')).flatMap((line) => {
    const name = line.trim().split(/\s+/).pop();
    const versioned = /\((\w+?)_([\d.]+)\)/.exec(line);
    if (versioned) {
      const [, library, version] = versioned;
      return !(library in FLOOR) || newer(version, FLOOR[library]) ? [`${name} (${library}_${version})`] : [];
    }
    const weak = / w /.test(line.slice(0, 24));
    return ENGINE_OR_NODE.test(name) || (weak && WEAK_ALLOWED.has(name)) ? [] : [`${name} (unversioned${weak ? ', weak' : ''})`];
  });
}

test('the floor check refuses newer versions and unversioned symbols that aren\'t the engine\'s or Node\'s', () => {
  const cases = [
    ['0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.27) memcpy', []],
    ['0000000000000000      DF *UND*\t0000000000000000 (GLIBC_2.34) dlopen', ['dlopen (GLIBC_2.34)']],
    ['0000000000000000      DF *UND*\t0000000000000000 (GLIBCXX_3.4.29) _ZSt28__throw_bad_array_new_lengthv',
      ['_ZSt28__throw_bad_array_new_lengthv (GLIBCXX_3.4.29)']],
    ['0000000000000000      DF *UND*\t0000000000000000 (CXXABI_1.3.13) __cxa_x', ['__cxa_x (CXXABI_1.3.13)']],
    ['0000000000000000      DF *UND*\t0000000000000000 (OPENSSL_3.0.0) EVP_x', ['EVP_x (OPENSSL_3.0.0)']],
    ['0000000000000000      D  *UND*\t0000000000000000  Base        _ZN2v87Isolate10GetCurrentEv', []],
    ['0000000000000000      D  *UND*\t0000000000000000  Base        napi_create_object', []],
    ['0000000000000000  w   D  *UND*\t0000000000000000  Base        strerrordesc_np', []],
    ['0000000000000000      D  *UND*\t0000000000000000  Base        strerrordesc_np', ['strerrordesc_np (unversioned)']],
    ['0000000000000000      D  *UND*\t0000000000000000  Base        _ZSt28__throw_bad_array_new_lengthv',
      ['_ZSt28__throw_bad_array_new_lengthv (unversioned)']],
    ['0000000000000000  w   D  *UND*\t0000000000000000  Base        pidfd_open', ['pidfd_open (unversioned, weak)']],
    ['0000000000001234 g    DF .text\t0000000000000009  Base        napi_register_module_v1', []],
  ];
  for (const [line, refused] of cases) assert.deepEqual(beyondFloor(line), refused, line);
});

test('the prebuilts are there for every tested line, and the Linux ones need no more than each line\'s official node',
  { skip: skipPrebuilds }, () => {
    run(process.execPath, [path.join(root, 'tools', 'prebuild.js'), '--check']);
    const linux = fs.readdirSync(path.join(prebuilds, 'linux-x64'));
    assert.ok(linux.length >= 4, linux.join());
    for (const name of linux) {
      const symbols = run('objdump', ['-T', path.join(prebuilds, 'linux-x64', name)]).stdout;
      assert.match(symbols, /\(GLIBC_2\.2\.5\)/, `${name}: objdump shows no versioned symbols`);
      assert.deepEqual(beyondFloor(symbols), [], `${name} needs more than glibc ${FLOOR.GLIBC} and GLIBCXX_${FLOOR.GLIBCXX}`);
    }
  });
