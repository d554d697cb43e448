'use strict';
// Watch-list files: what quellor scan's save writes, read back by quellor/guest
// and by quellor watch --file.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { test } = require('node:test');
const { readWatchFile } = require('../lib/guest');
const { formatWatchList, parseWatchList } = require('../lib/watchfile');
const { root, skipIfEmulatorRunning, withStandin } = require('./support/processes');

test('a watch list reads back as the fields it was written from, and a file that is not one says where it is wrong', () => {
  const fields = {
    lives: { address: 0x80001234, type: 'u8' },
    hp: { address: '[0x80004060]+0x10', type: 's16' },
    name: { address: 0x90000100, type: 'str:8' },
  };
  const text = formatWatchList(fields);
  assert.equal(text, '{\n  "lives": "0x80001234:u8",\n  "hp": "[0x80004060]+0x10:s16",\n  "name": "0x90000100:str:8"\n}\n');
  assert.deepEqual(parseWatchList(text), fields);
  const cases = [
    ['[1]', /^TypeError: f.json must be a JSON object of names to 'ADDR:TYPE'$/],
    ['{"a": 5}', /^TypeError: f.json: a: expected 'ADDR:TYPE', not 5$/],
    ['{"a": "0x80000000"}', /^SyntaxError: f.json: a: expected 'ADDR:TYPE': "0x80000000"$/],
    ['{"a": ":u8"}', /^SyntaxError: f.json: a: expected 'ADDR:TYPE'/],
    ['{}', /^RangeError: f.json names no values$/],
    ['{"a": ', /^SyntaxError: f.json is not JSON: /],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => parseWatchList(input, 'f.json'), (error) => message.test(`${error.name}: ${error.message}`), input);
  }
});

test('a number in a watch list too large to hold exactly is refused as written, not as the number nearest it', () => {
  // Over 2^53; over 2^64, in hex; one past the largest safe integer, which rounds to it.
  for (const number of ['99999999999999999999999', '0x1FFFFFFFFFFFFFFFF', '9007199254740993']) {
    assert.throws(() => parseWatchList(JSON.stringify({ a: `${number}:u8` }), 'f.json'), (error) => error instanceof RangeError
      && error.message.startsWith(`f.json: a: not in guest memory: ${number}; MEM1 is 0x80000000 to 0x81FFFFFF`), number);
  }
  // What it holds exactly stays a number, the largest too; a path's numbers are its parser's.
  assert.deepEqual(parseWatchList('{"a": "9007199254740991:u8", "b": "0x1FFFFFFFFFFFFF:u8", "c": "[99999999999999999999999]:u8"}'),
    { a: { address: 9007199254740991, type: 'u8' }, b: { address: 0x1FFFFFFFFFFFFF, type: 'u8' }, c: { address: '[99999999999999999999999]', type: 'u8' } });
});

test('quellor watch --file shows each value by its name, and values given with it by theirs; quellor/guest reads the file as watch-list fields',
  { skip: skipIfEmulatorRunning() }, () => withStandin({}, async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-watchfile-'));
    try {
      const file = path.join(folder, 'list.json');
      fs.writeFileSync(file, JSON.stringify({ word: '0x80000100:u32', code: '0x80000000:str:6' }));
      assert.deepEqual(readWatchFile(file), { word: { address: 0x80000100, type: 'u32' }, code: { address: 0x80000000, type: 'str:6' } });
      const quellor = (...args) => new Promise((resolve) => {
        const child = execFile(process.execPath, [path.join(root, 'bin', 'quellor.js'), ...args], { timeout: 5000 },
          (error, stdout, stderr) => resolve({ status: error?.code ?? 0, stdout, stderr }));
        // Piped, it prints each value once, then waits for changes.
        setTimeout(() => child.kill(), 1000);
      });
      const shown = await quellor('watch', '--file', file);
      assert.equal(shown.stdout, 'word = 256\ncode = "GQLE01"\n');
      // Values given with the file follow its own, theirs named as given.
      const more = await quellor('watch', '--file', file, '0x80000020:u8', '0x80000000:str:2');
      assert.equal(more.stdout.split('\n').slice(0, 4).join('\n'), 'word = 256\ncode = "GQLE01"\n0x80000020 u8 = 0\n0x80000000 str:2 = "GQ"');
      const json = await quellor('watch', '0x80000000:str:2', '--file', file, '--json');
      assert.deepEqual(JSON.parse(json.stdout.split('\n')[0]).values, { word: 256, code: 'GQLE01', '0x80000000:str:2': 'GQ' });
      const cases = [
        [['watch', '--file', path.join(folder, 'none.json')], `quellor: no such file: ${path.join(folder, 'none.json')}; see \`quellor watch --help\`\n`],
        [['watch', '--file'], 'quellor: --file needs a value; see `quellor watch --help`\n'],
      ];
      for (const [args, stderr] of cases) {
        const run = await quellor(...args);
        assert.deepEqual([run.status, run.stderr], [2, stderr], args.join(' '));
      }
      const huge = path.join(folder, 'huge.json');
      fs.writeFileSync(huge, '{"a": "99999999999999999999999:u8"}');
      const run = await quellor('watch', '--file', huge);
      assert.equal(run.status, 2);
      assert.match(run.stderr, /^quellor: \S+huge\.json: a: not in guest memory: 99999999999999999999999; MEM1 is [^\n]+; see `quellor watch --help`\n$/);
    } finally {
      fs.rmSync(folder, { recursive: true, force: true });
    }
  }));
