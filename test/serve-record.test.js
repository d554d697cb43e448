'use strict';
// quellor watch --record: every change and the session's events written to
// a file line by line (JSON lines, or CSV by the name), a killed watch's
// file whole up to its last line, and what a spreadsheet would run as a
// formula kept as text.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, test } = require('node:test');
const {
  COUNTER_OFFSET, exited, root, skipIfEmulatorRunning, startLineProcess, startStandin, waitFor,
} = require('./support/processes');

const cli = path.join(root, 'bin', 'quellor.js');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quellor-record-'));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));
const COUNTER = `0x${(0x80000000 + COUNTER_OFFSET).toString(16)}:u32`;
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : ['']);

test('watch --record writes each change and the session\'s events as JSON lines, whole up to a kill',
  { skip: skipIfEmulatorRunning() }, async () => {
    const file = path.join(scratch, 'run.ndjson');
    const watch = startLineProcess(process.execPath, [cli, 'watch', '--wait', '--interval', '10', '--record', file,
      COUNTER, '0x80000000:str:6']);
    const said = (name) => lines(file).filter((line) => line.startsWith(`{"event":"${name}"`)).length;
    await waitFor(() => said('waiting') >= 1);
    let standin = await startStandin();
    try {
      await waitFor(() => said('values') >= 5);
      await standin.kill();
      // Waiting again, after the detach.
      await waitFor(() => {
        const written = lines(file);
        const detach = written.findIndex((line) => line.startsWith('{"event":"detach"'));
        return detach >= 0 && written.slice(detach).some((line) => line.startsWith('{"event":"waiting"'));
      });
      standin = await startStandin({ gameCode: 'GQLP02' });
      await waitFor(() => lines(file).some((line) => line.includes('GQLP02')));
      // Killed, as a crash would end it: every line written is whole.
      watch.child.kill('SIGKILL');
      await exited(watch.child);
      const text = fs.readFileSync(file, 'utf8');
      assert.ok(text.endsWith('\n'));
      const events = text.trimEnd().split('\n').map((line) => JSON.parse(line));
      const names = events.map((event) => event.event).filter((name, i, all) => name !== all[i - 1]);
      assert.deepEqual(names, ['waiting', 'attach', 'values', 'detach', 'waiting', 'attach', 'values']);
      const values = events.filter((event) => event.event === 'values');
      assert.equal(values[0].values['0x80000000:str:6'], 'GQLE01');
      assert.equal(values.at(-1).values['0x80000000:str:6'], 'GQLP02');
      const counters = values.map((event) => event.values[COUNTER]).filter((counter) => counter !== undefined);
      assert.ok(counters.length >= 5);
      for (const event of events) assert.equal(typeof event.time, 'number');
    } finally {
      await standin.stop();
    }
  });

test('watch --record FILE.csv writes a header, then a row for each change and event; text that looks like a formula stays text',
  { skip: skipIfEmulatorRunning() }, async () => {
    const file = path.join(scratch, 'run.csv');
    fs.writeFileSync(path.join(scratch, 'fields.json'), JSON.stringify({ 'code, "quoted"': '0x80000000:str:6' }));
    const standin = await startStandin({ gameCode: '=1+2Q1' });
    try {
      const watch = startLineProcess(process.execPath, [cli, 'watch', '--interval', '10', '--record', file,
        '--file', path.join(scratch, 'fields.json'), COUNTER]);
      await waitFor(() => lines(file).length >= 5);
      watch.child.kill('SIGINT');
      await exited(watch.child);
      const rows = lines(file);
      assert.equal(rows[0], `time,event,details,"code, ""quoted""",${COUNTER}`);
      assert.equal(rows.at(-1), '');
      const values = rows.slice(1, -1).filter((row) => row.split(',')[1] === 'values');
      assert.match(values[0], /^\d+,values,,"'=1\+2Q1",\d+$/);
      assert.match(rows.at(-2), /^\d+,end,status=130 reason=interrupted \(Ctrl-C\),"'=1\+2Q1",\d+$/);
      // Added to, not replaced: a second recording follows the first, with no second header.
      const again = startLineProcess(process.execPath, [cli, 'watch', '--interval', '10', '--record', file,
        '--file', path.join(scratch, 'fields.json'), COUNTER]);
      await waitFor(() => lines(file).length >= rows.length + 3);
      again.child.kill('SIGINT');
      await exited(again.child);
      const all = lines(file);
      assert.deepEqual(all.slice(0, rows.length - 1), rows.slice(0, -1));
      assert.equal(all.filter((row) => row.startsWith('time,')).length, 1);
    } finally {
      await standin.stop();
    }
  });
