'use strict';
// What a failed load of the add-on says: the file, its true cause and the
// fix, in the main thread and in workers.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { headers, root, run, scratchFolder, skipHeaders } = require('./support/package');

const scratch = scratchFolder();

// A shared library built from C++ source, against this node's headers with
// the C++ standard they need.
function compile(output, source, extra = []) {
  const file = `${output}.cc`;
  fs.writeFileSync(file, source);
  const std = /-std=(gnu\+\+\d+)/.exec(fs.readFileSync(path.join(headers, 'common.gypi'), 'utf8'))[1];
  run('g++', [`-std=${std}`, '-shared', '-fPIC', `-I${headers}`, file, '-o', output, ...extra]);
}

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
