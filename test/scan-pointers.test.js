'use strict';
// quellor/scan's pointer scan against a model: the stand-in's --pointers
// layout, whose linked structures move with its seed behind fixed roots
// (test/standin/standin.cc, layOutPointers), among 2M pointers of noise.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { skipIfEmulatorRunning, withHost, withStandin } = require('./support/processes');

const skip = skipIfEmulatorRunning();
// Chain k's target holds 0x5EED000k; its true path, k steps from its root.
const LINKS = [0x10, 0x24, 0x8];
function truePath(chain) {
  let text = `0x${(0x80300100 + 0x10 * chain).toString(16).toUpperCase()}`;
  for (let step = 0; step < chain; step++) text = `[${text}]+0x${(step + 1 < chain ? LINKS[step] : 0x1C).toString(16).toUpperCase()}`;
  return text;
}
const DECOY = '[0x80300200]+0x5C';

// In the host: each request's answer, or its error's code and message.
// Scans find a chain's target by its value first.
const pointerSteps = (q, steps) => {
  const tracker = require('./tracker-addon');
  const scan = require('../../lib/scan');
  const targetOf = (chain) => {
    const scanner = scan.createScanner(tracker, { type: 'u32' });
    scanner.first({ op: 'equal', value: 0x5EED0000 + chain });
    return scanner.page(0, 1)[0].address;
  };
  return steps.map(([kind, chain, options]) => {
    try {
      if (kind === 'attach') return tracker.attach().attached;
      if (kind === 'target') return targetOf(chain);
      if (kind === 'scan') {
        globalThis.index ??= scan.pointerIndex(tracker);
        globalThis.result = globalThis.index.paths(targetOf(chain), options);
        return { paths: globalThis.result.paths, found: globalThis.result.found };
      }
      if (kind === 'save') {
        globalThis.result.save(options);
        return true;
      }
      if (kind === 'load') {
        globalThis.result = scan.loadPointerPaths(tracker, options);
        return globalThis.result.paths;
      }
      if (kind === 'rescan') {
        const count = globalThis.result.rescan(options.value === undefined ? { address: targetOf(chain) } : options);
        return { count, paths: globalThis.result.paths };
      }
      if (kind === 'values') return Object.values(globalThis.result.watchList().read().values);
      throw new Error(`no step ${kind}`);
    } catch (error) {
      return { error: error.code ?? error.name, message: error.message };
    }
  });
};

test('the pointer scan finds each chain\'s true path at its depth, shortest and smallest offsets first, within the '
  + 'depth, largest offset and limit given', { skip }, () => withStandin({ pointers: 1 }, () => withHost(async (host) => {
  const cases = [
    // [chain, options, paths, found]
    [1, {}, [truePath(1)], 1],
    [2, {}, [truePath(2)], 1],
    [3, {}, [truePath(3)], 1],
    // The coincidence is one step: it comes first.
    [4, {}, [DECOY, truePath(4)], 2],
    [4, { depth: 3 }, [DECOY], 1],
    [4, { limit: 1 }, [DECOY], 2],
    [1, { maxOffset: 0x1B }, [], 0],
    [2, { depth: 1 }, [], 0],
    [3, { maxOffset: 0x24 }, [truePath(3)], 1],
    // From every pointer: noise within 0x1000 below the target too.
    [1, { bases: 'all', depth: 1 }, 'includes'],
  ];
  const { value: [attached] } = await host.run(pointerSteps, [['attach']]);
  assert.equal(attached, true);
  for (const [chain, options, paths, found] of cases) {
    const { value: [result] } = await host.run(pointerSteps, [['scan', chain, options]]);
    if (paths === 'includes') {
      assert.ok(result.paths.includes(truePath(1)) && result.found === result.paths.length, JSON.stringify(result));
      assert.ok(result.paths.every((text) => /^\[0x8[0-9A-F]{7}\](\+0x[0-9A-F]+)?$/.test(text)), JSON.stringify(result));
      continue;
    }
    assert.deepEqual(result, { paths, found }, `chain ${chain} ${JSON.stringify(options)}`);
  }
})));

test('a rescan after a restart keeps the true path and drops the coincidence, by value or by the new address, '
  + 'from the paths saved as a watch list', { skip }, () => withHost(async (host) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-pointers-'));
  const file = path.join(folder, 'paths.json');
  try {
    await withStandin({ pointers: 1 }, async () => {
      const { value } = await host.run(pointerSteps, [['attach'], ['scan', 4, {}], ['save', 0, file], ['values']]);
      assert.deepEqual(value.slice(0, 2), [true, { paths: [DECOY, truePath(4)], found: 2 }]);
      assert.deepEqual(value[3], [0x5EED0004, 0x5EED0004]);
      assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), {
        [DECOY]: `${DECOY}:u32`, [truePath(4)]: `${truePath(4)}:u32`,
      });
    });
    for (const rescan of [[0, { value: 0x5EED0004 }], [4, {}]]) {
      await withStandin({ pointers: 2 }, async () => {
        const { value } = await host.run(pointerSteps, [['attach'], ['load', 0, file], ['rescan', ...rescan], ['values']]);
        assert.deepEqual(value.slice(1), [[DECOY, truePath(4)], { count: 1, paths: [truePath(4)] }, [0x5EED0004]],
          JSON.stringify(rescan));
      });
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}));

test('a game with no arena start to bound its fixed data is refused with a way on; bases on request are searched',
  { skip }, () => withStandin({}, () => withHost(async (host) => {
    const { value } = await host.run((q) => {
      const tracker = require('./tracker-addon');
      const scan = require('../../lib/scan');
      tracker.attach();
      const index = scan.pointerIndex(tracker);
      const tried = (options) => {
        try {
          return index.paths(0x80000044, options).paths;
        } catch (error) {
          return { error: error.code ?? error.name, message: error.message };
        }
      };
      return [index.count, tried({}), tried({ bases: [[0x80000000, 0x80001000]] }), tried({ depth: 9 }),
        tried({ bases: [[0x70000000, 0x80000000]] }), tried({ limit: 1e9 })];
    });
    // The stand-in's words hold their own offsets: none is a guest address.
    assert.equal(value[0], 0);
    assert.deepEqual(value[1], { error: 'ERR_NO_ARENA', message: 'the game keeps no arena start at 0x80000030 (it holds '
      + '0x00000000): give the bases to start from' });
    assert.deepEqual(value[2], []);
    assert.deepEqual(value.slice(3).map(({ error }) => error), ['RangeError', 'RangeError', 'RangeError']);
    assert.equal(value[5].message, 'limit must be a whole number from 0 to 10000000: 1000000000');
  })));

test('the index holds big-endian words into MEM1 and MEM2 through both mirrors, each as the cached address',
  { skip }, () => withStandin({ layout: 'object-wii', pointers: 3 }, () => withHost(async (host) => {
    const { value } = await host.run((q) => {
      const tracker = require('./tracker-addon');
      const scan = require('../../lib/scan');
      tracker.attach();
      // MEM2's words hold their own cached addresses: each a path of one step to itself + 0.
      const index = scan.pointerIndex(tracker, { memory: 'both' });
      return [index.count, index.paths(0x90000104, { depth: 1, maxOffset: 8, bases: [[0x90000000, 0x90000108]] }).paths,
        index.paths(0xD000010A, { depth: 1, maxOffset: 2, bases: 'all' }).paths,
        index.paths(0x80000000 + 0x800000 + 0x200000 + 3 * 0x400 + 0x10, { depth: 1, maxOffset: 0x10 }).paths];
    });
    // The noise, the chains' roots and links, the coincidence, the arena's start, and each MEM2 word.
    assert.equal(value[0], 2 * 1024 * 1024 + 10 + 1 + 1 + 16 * 1024 * 1024);
    // Not the target's own word, which points to itself.
    assert.deepEqual(value[1], ['[0x90000100]+0x4', '[0x900000FC]+0x8']);
    assert.deepEqual(value[2], ['[0x90000108]+0x2']);
    // Chain 2's root holds its structure's uncached address.
    assert.deepEqual(value[3], ['[0x80300120]+0x10']);
  })));
