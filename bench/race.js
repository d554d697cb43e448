'use strict';
// Timing for the benchmarks: loops timed per operation, and contenders run
// side by side, interleaved round by round, so that the machine's drift
// falls on all of them alike.
const ROUNDS = 21;

// The time of one body call, in nanoseconds, over count calls.
function timeLoop(count, body) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; i++) body(i);
  return Number(process.hrtime.bigint() - start) / count;
}

const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

// Runs every contender once a round, in an order that rotates, and gives
// each one's median time per operation in nanoseconds.
async function race(contenders) {
  const names = Object.keys(contenders);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < names.length; i++) {
      const name = names[(round + i) % names.length];
      times[name].push(await contenders[name]());
    }
  }
  return Object.fromEntries(names.map((name) => [name, median(times[name])]));
}

module.exports = { race, timeLoop };
