'use strict';
// What a session costs while it waits for an emulator that does not come,
// beside N idle processes: the CPU time of its process over a few seconds,
// against a script that searches on every tick and works out each reason
// (as a session did), side by side in one run. A benchmark, not a test: it
// asserts nothing. Run it where no emulator runs. Linux only.
// Usage: node bench/waiting.js [processes=1000] [seconds=5]
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { root, startIdleProcesses } = require('../test/support/processes');

const processCount = Number(process.argv[2] ?? 1000);
const seconds = Number(process.argv[3] ?? 5);

// Each waits for the given time, then prints the CPU time it used, in ms.
const waiters = {
  session: (intervalMs) => `
    const { session } = require(${JSON.stringify(path.join(root, 'lib', 'guest.js'))});
    const s = session({ intervalMs: ${intervalMs} });
    s.on('attach', () => { throw new Error('an emulator is running'); });`,
  'search every tick': (intervalMs) => `
    const tracker = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
    const s = setInterval(() => {
      const status = tracker.attach();
      if (status.attached) throw new Error('an emulator is running');
      void status.reason;
    }, ${intervalMs});
    s.close = () => clearInterval(s);`,
};

function cpuMs(name, intervalMs) {
  const script = `${waiters[name](intervalMs)}
    const start = process.cpuUsage();
    setTimeout(() => {
      const { user, system } = process.cpuUsage(start);
      s.close();
      console.log((user + system) / 1000);
    }, ${seconds * 1000});`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return Number(run.stdout);
}

async function main() {
  const idle = await startIdleProcesses(processCount);
  try {
    console.log(`waiting ${seconds} s beside ${processCount} idle processes: CPU time, as a share of one core`);
    for (const intervalMs of [100, 16]) {
      const used = Object.fromEntries(Object.keys(waiters).map((name) => [name, cpuMs(name, intervalMs)]));
      const share = (ms) => `${((ms / (seconds * 1000)) * 100).toFixed(1)}%`;
      console.log(`intervalMs ${intervalMs}: session ${share(used.session)}, `
        + `search every tick ${share(used['search every tick'])}, `
        + `ratio ${(used['search every tick'] / used.session).toFixed(1)}`);
    }
  } finally {
    await idle.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
