'use strict';
// The glue's V8 interface against Node-API, side by side in one run,
// contenders interleaved round by round; prints medians and ratios. Both
// forms of the read path are built from bench/napi/ for the Node.js that
// runs this: the call alone, a read-shaped call (arguments checked, an
// ArrayBuffer made and filled), and 32 MiB results filled by memcpy or by
// process_vm_readv from the stand-in, with quellor's own read beside them.
// A benchmark, not a test: it asserts nothing. Linux only.
//   node bench/napi.js
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { setImmediate: nextTurn } = require('node:timers/promises');
const { GUEST_SIZE } = require('../lib/guest');
const { race, timeLoop } = require('./race');
const { VIEW_BASE, root, startStandin } = require('../test/support/processes');

const formsDir = path.join(__dirname, 'napi');

// npm's own node-gyp: named by npm, else the one in the npm on PATH, so
// that a Node.js release without npm can run this too.
function nodeGypScript() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const npm = spawnSync('sh', ['-c', 'readlink -f "$(command -v npm)"'], { encoding: 'utf8' }).stdout.trim();
  return path.join(path.dirname(npm), '..', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
}

// The headers beside the running node (or npm_config_nodedir's), checked to
// be this node's, so that nothing is downloaded.
function nodedir() {
  const dir = process.env.npm_config_nodedir || path.resolve(path.dirname(process.execPath), '..');
  const header = fs.readFileSync(path.join(dir, 'include', 'node', 'node_version.h'), 'utf8');
  const abi = /#define NODE_MODULE_VERSION (\d+)/.exec(header)?.[1];
  if (abi !== process.versions.modules) {
    throw new Error(`the headers in ${dir} are for ABI ${abi}, this node is ABI ${process.versions.modules}`);
  }
  return dir;
}

function build() {
  const env = { ...process.env };
  for (const [args, cwd] of [[[path.join(root, 'scripts', 'build.js')], root],
    [[nodeGypScript(), 'rebuild', `--nodedir=${nodedir()}`, '--loglevel=warn'], formsDir]]) {
    const built = spawnSync(process.execPath, args, { cwd, env, stdio: 'inherit' });
    if (built.status !== 0) process.exit(1);
  }
}

let collectGarbage;

// For 32 MiB results: the loop, then a collection and a turn of the event
// loop, so that every result's memory is freed inside the time (Node-API
// runs some finalizers on a later turn).
async function timeLargeLoop(count, body) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) body(i);
  collectGarbage();
  await nextTurn();
  return Number(process.hrtime.bigint() - start) / count;
}

const show = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms`
  : ns >= 1e3 ? `${(ns / 1e3).toFixed(2)} µs` : `${ns.toFixed(1)} ns`);

// Prints each contender's median and its ratio to the first one's.
function report(title, medians) {
  const [first] = Object.values(medians);
  for (const [name, ns] of Object.entries(medians)) {
    console.log(`${title}: ${name}: ${show(ns)} (${(ns / first).toFixed(2)}×)`);
  }
}

// The contenders of one read: each form called count times a sample.
function readContenders(v8Forms, napiForms, quellor, source, offset, size, count) {
  const time = size === GUEST_SIZE ? timeLargeLoop : timeLoop;
  const memory = source === 'memory';
  const contenders = {
    'V8 (the glue)': () => time(count, () => (memory ? v8Forms.readMemory : v8Forms.readProcess)(offset, size)),
    'Node-API napi_create_arraybuffer': () => time(count, () =>
      (memory ? napiForms.readMemory : napiForms.readProcess)(offset, size)),
    'Node-API napi_create_buffer': () => time(count, () =>
      (memory ? napiForms.bufferReadMemory : napiForms.bufferReadProcess)(offset, size)),
    'Node-API napi_create_external_arraybuffer': () => time(count, () =>
      (memory ? napiForms.externalReadMemory : napiForms.externalReadProcess)(offset, size)),
  };
  if (!memory) contenders['quellor.readProcessMemory'] = () => time(count, () => quellor.readProcessMemory(offset, size));
  return contenders;
}

// Each form must make a 16-byte ArrayBuffer of the source's bytes: a sanity
// check of what is timed, not a test. The stand-in's bytes from 0x40 on
// stay put; the memory source is all 0x5a.
function checkForms(v8Forms, napiForms, quellor) {
  const hex = (result) => (result instanceof ArrayBuffer && result.byteLength === 16
    ? Buffer.from(result).toString('hex') : 'no 16-byte ArrayBuffer');
  const fromMemory = { v8: v8Forms.readMemory(0, 16) };
  const fromProcess = { v8: v8Forms.readProcess(0x40, 16), quellor: quellor.readProcessMemory(0x40, 16) };
  for (const prefix of ['', 'buffer', 'external']) {
    const name = (source) => (prefix ? `${prefix}Read${source}` : `read${source}`);
    fromMemory[name('Memory')] = napiForms[name('Memory')](0, 16);
    fromProcess[name('Process')] = napiForms[name('Process')](0x40, 16);
  }
  const expected = { memory: '5a'.repeat(16), process: hex(fromProcess.quellor) };
  for (const [source, results] of [['memory', fromMemory], ['process', fromProcess]]) {
    for (const [name, result] of Object.entries(results)) {
      if (hex(result) !== expected[source]) throw new Error(`${name} read ${hex(result)}, not ${expected[source]}`);
    }
  }
}

async function main() {
  build();
  const { versions } = process;
  console.log(`Node.js ${process.version}, V8 ${versions.v8}, ABI ${versions.modules}, Node-API ${versions.napi}`);
  require('node:v8').setFlagsFromString('--expose-gc');
  collectGarbage = require('node:vm').runInNewContext('gc');
  const v8Forms = require(path.join(formsDir, 'build', 'Release', 'v8_forms.node'));
  const napiForms = require(path.join(formsDir, 'build', 'Release', 'napi_forms.node'));
  const quellor = require(path.join(root, 'build', 'Release', 'quellor.node'));
  const standin = await startStandin();
  try {
    if (quellor.attach() !== false) throw new Error('no stand-in found: is another emulator running?');
    v8Forms.useProcess(standin.pid, VIEW_BASE);
    napiForms.useProcess(standin.pid, VIEW_BASE);
    checkForms(v8Forms, napiForms, quellor);

    const calls = await race({
      'V8 FunctionCallbackInfo': () => timeLoop(200000, () => v8Forms.trivial()),
      'Node-API napi_callback': () => timeLoop(200000, () => napiForms.trivial()),
    });
    report('an empty call', calls);
    const small = await race(readContenders(v8Forms, napiForms, quellor, 'memory', 0x1000, 16, 100000));
    report('16 bytes by memcpy', small);
    const smallRead = await race(readContenders(v8Forms, napiForms, quellor, 'process', 0x1000, 16, 20000));
    report('16 bytes by process_vm_readv', smallRead);
    const large = await race(readContenders(v8Forms, napiForms, quellor, 'memory', 0, GUEST_SIZE, 4));
    report('32 MiB by memcpy', large);
    const largeRead = await race(readContenders(v8Forms, napiForms, quellor, 'process', 0, GUEST_SIZE, 4));
    report('32 MiB by process_vm_readv', largeRead);

    const zeroed = 'Node-API napi_create_arraybuffer';
    const ratio = (figures, name) => (figures[name] / figures['V8 (the glue)']).toFixed(2);
    console.log([
      `summary: Node-API's call ${(calls['Node-API napi_callback'] - calls['V8 FunctionCallbackInfo']).toFixed(1)} ns`,
      `more than V8's (${(calls['Node-API napi_callback'] / calls['V8 FunctionCallbackInfo']).toFixed(2)}×);`,
      `a 16-byte read-shaped call ${ratio(small, zeroed)}× the glue's by memcpy, ${ratio(smallRead, zeroed)}× by process_vm_readv;`,
      `a zero-filled 32 MiB result ${ratio(large, zeroed)}× the glue's by memcpy, ${ratio(largeRead, zeroed)}× by process_vm_readv;`,
      `napi_create_buffer ${ratio(large, 'Node-API napi_create_buffer')}× and ${ratio(largeRead, 'Node-API napi_create_buffer')}×,`,
      `external ${ratio(large, 'Node-API napi_create_external_arraybuffer')}× and`,
      `${ratio(largeRead, 'Node-API napi_create_external_arraybuffer')}× at 32 MiB`,
    ].join(' '));
  } finally {
    await standin.stop();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(`bench: ${error.message}`);
  process.exit(1);
});
