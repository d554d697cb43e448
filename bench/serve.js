'use strict';
// quellor serve's cost and delay: 200 fields read 60 times a second from the
// stand-in, 10 WebSocket clients connected. Side by side in one run, each in
// a process of its own: the server, and a plain session reading the same
// fields at the same pace with nothing served (what reading alone costs).
// Prints each one's CPU as a share of one core, the ratio, and the delay
// from a change of the stand-in's frame counter (seen by a thread of this
// process that polls it) to each client's message of it, as percentiles:
// once at the default rate (30 a second, where a change waits for its
// client's next turn) and once at a rate above the reads' (each read's
// change sent at once). A benchmark, not a test: it asserts nothing. Linux
// only.
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const WebSocket = require('ws');
const { COUNTER_OFFSET, root, startLineProcess, startStandin } = require('../test/support/processes');
const { startServer } = require('../test/support/serve');

const FIELD_COUNT = 200;
const READS_PER_SECOND = 60;
const READ_INTERVAL_MS = 1000 / READS_PER_SECOND;
const CLIENTS = 10;
const MEASURE_MS = 10000;
const CPU_TARGET = 0.05;
const DELAY_TARGET_MS = 20 + READ_INTERVAL_MS;
const COUNTER = 0x80000000 + COUNTER_OFFSET;
const CLOCK_TICKS_PER_SECOND = 100;

// The counter, its low byte, and 198 words of the stand-in's pattern.
const FIELDS = { counter: { address: COUNTER, type: 'u32' }, low: { address: COUNTER + 3, type: 'u8' } };
for (let i = 0; Object.keys(FIELDS).length < FIELD_COUNT; i++) {
  FIELDS[`word ${i}`] = { address: 0x80000040 + i * 0x1000, type: ['u32', 's16', 'f32'][i % 3] };
}

// A process's CPU time so far, in seconds (user and system, from /proc).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS_PER_SECOND;
}

// A session reading the fields at the same pace, serving nothing.
function startReader() {
  const script = `
    const { session, watchList } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const s = session({ intervalMs: ${READ_INTERVAL_MS} });
    let list;
    s.on('attach', () => { list = watchList(s.tracker, ${JSON.stringify(FIELDS)}); console.log('attached'); });
    s.on('tick', () => list.read());
    process.stdin.on('end', () => s.close()).resume();`;
  return startLineProcess(process.execPath, ['-e', script]);
}

// A thread of this process that polls the counter and notes when each of
// its values was first seen (performance.timeOrigin + now(), in ms), by
// value mod the table's length.
function startPoller() {
  const seen = new Float64Array(new SharedArrayBuffer(8 * 65536));
  const source = `
    const { workerData } = require('node:worker_threads');
    const tracker = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
    if (!tracker.attach().attached) throw new Error('no stand-in');
    const seen = new Float64Array(workerData.seen);
    const stop = new Int32Array(workerData.stop);
    const bytes = new Uint8Array(4);
    const view = new DataView(bytes.buffer);
    let last = -1;
    while (Atomics.load(stop, 0) === 0) {
      tracker.readInto(${COUNTER}, bytes);
      const value = view.getUint32(0);
      if (value !== last) {
        seen[value % seen.length] = performance.timeOrigin + performance.now();
        last = value;
      }
      Atomics.wait(stop, 0, 0, 0.2);
    }`;
  const stop = new Int32Array(new SharedArrayBuffer(4));
  const worker = new Worker(source, { eval: true, workerData: { seen: seen.buffer, stop: stop.buffer } });
  return {
    seen,
    stop: () => {
      Atomics.store(stop, 0, 1);
      return new Promise((resolve) => worker.once('exit', resolve));
    },
  };
}

const percentile = (sorted, share) => sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Serves at `rate` with the clients connected; the server's and the
// reader's CPU over MEASURE_MS, and each client message's delay.
async function measure(rate, poller) {
  const server = await startServer({ fields: FIELDS, port: 0, rate, intervalMs: READ_INTERVAL_MS });
  const reader = startReader();
  const delays = [];
  const sockets = [];
  try {
    await server.nextEvent('attach');
    await reader.nextLine();
    let measuring = false;
    for (let i = 0; i < CLIENTS; i++) {
      const socket = new WebSocket(`ws://127.0.0.1:${server.port}/ws`);
      socket.on('message', (data) => {
        const at = performance.timeOrigin + performance.now();
        if (!measuring) return;
        const { event, values } = JSON.parse(data);
        if (event !== 'values' || values.counter === undefined) return;
        const seenAt = poller.seen[values.counter % poller.seen.length];
        if (seenAt > 0) delays.push(at - seenAt);
      });
      sockets.push(new Promise((resolve) => socket.once('open', () => resolve(socket))));
    }
    await Promise.all(sockets);
    await sleep(1000);
    measuring = true;
    const before = [cpuSeconds(server.pid), cpuSeconds(reader.pid)];
    const started = performance.now();
    await sleep(MEASURE_MS);
    const seconds = (performance.now() - started) / 1000;
    measuring = false;
    const [serverCpu, readerCpu] = [cpuSeconds(server.pid), cpuSeconds(reader.pid)].map((now, i) => (now - before[i]) / seconds);
    return { serverCpu, readerCpu, delays: delays.sort((a, b) => a - b) };
  } finally {
    for (const socket of await Promise.all(sockets)) socket.terminate();
    await reader.stop();
    await server.stop();
  }
}

async function main() {
  const standin = await startStandin();
  const poller = startPoller();
  try {
    console.log(`${FIELD_COUNT} fields read ${READS_PER_SECOND} times a second, ${CLIENTS} WebSocket clients, `
      + `${MEASURE_MS / 1000} s each; the server and a session that only reads run side by side`);
    for (const rate of [30, 120]) {
      const { serverCpu, readerCpu, delays } = await measure(rate, poller);
      const pct = (share) => `${(share * 100).toFixed(1)}%`;
      const label = `rate ${rate}`;
      console.log(`${label}: server CPU ${pct(serverCpu)} of one core (target ${pct(CPU_TARGET)}: `
        + `${serverCpu <= CPU_TARGET ? 'met' : 'NOT met'}); reading alone ${pct(readerCpu)}; `
        + `server / reading alone: ${(serverCpu / readerCpu).toFixed(2)}`);
      const p50 = percentile(delays, 0.5);
      const p99 = percentile(delays, 0.99);
      console.log(`${label}: from a counter change to a client's message (${delays.length} messages): `
        + `p50 ${p50.toFixed(1)} ms, p99 ${p99.toFixed(1)} ms, max ${delays.at(-1).toFixed(1)} ms `
        + `(target p99 ${DELAY_TARGET_MS.toFixed(1)} ms, 20 ms plus one read interval: `
        + `${p99 <= DELAY_TARGET_MS ? 'met' : `not met${rate < READS_PER_SECOND ? `: a change waits up to 1/${rate} s for its client's turn` : ''}`})`);
    }
  } finally {
    await poller.stop();
    await standin.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
