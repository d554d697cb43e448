'use strict';
// quellor/serve against the stand-in: the feed over /values, /events and
// the WebSocket (the full state first, then changes at the rate asked, the
// session's events among them), the requests it refuses (another Host,
// another site's Origin, paths outside its own, bad options, one client
// too many), and a stalled client held to the latest state. Each server
// runs in a process of its own (test/fixtures/serve.js).
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const {
  COUNTER_OFFSET, root, skipIfEmulatorRunning, startLineProcess, startStandin,
} = require('./support/processes');
const { eventSource, nextWhere, request, socketClient, startServer } = require('./support/serve');

const COUNTER = 0x80000000 + COUNTER_OFFSET;
const FIELDS = {
  counter: { address: COUNTER, type: 'u32' },
  low: { address: COUNTER + 3, type: 'u8', hex: true },
  code: { address: 0x80000000, type: 'str:6' },
  far: { address: '[0x80000040]+0x10', type: 'u32' },
};

test('the feed gives the full state on connect, then changes at the rate asked, and the session\'s events',
  { skip: skipIfEmulatorRunning() }, async () => {
    const server = await startServer({ fields: FIELDS, rate: 10, intervalMs: 10 });
    let standin;
    const clients = [];
    try {
      const waiting = await (await fetch(`${server.url}values`)).json();
      assert.equal(waiting.event, 'state');
      assert.deepEqual(waiting.fields, [
        { name: 'counter', type: 'u32' }, { name: 'low', type: 'u8', hex: true }, { name: 'code', type: 'str:6' },
        { name: 'far', type: 'u32' }]);
      standin = await startStandin();
      const attach = await server.nextEvent('attach');
      assert.deepEqual({ ...attach, time: 0 }, { event: 'attach', time: 0, pid: standin.pid, gameCode: 'GQLE01', mem2: false });
      clients.push(eventSource(server.port), socketClient(server.port));
      for (const client of clients) {
        const state = await client.next();
        assert.equal(state.event, 'state');
        assert.deepEqual(state.session, { state: 'attached', pid: standin.pid, gameCode: 'GQLE01', mem2: false });
        assert.equal(state.values.code, 'GQLE01');
        assert.equal(state.values.low, state.values.counter & 0xff);
        // The word at 0x40 holds 0x40, not an address: the path leads nowhere.
        assert.match(state.errors.far.message, /at step 1/);
        assert.equal(state.errors.far.step, 1);
        // Then only what changed, at most 10 a second: the counter every time.
        const changes = [];
        for (let i = 0; i < 10; i++) changes.push(await client.next());
        for (const change of changes) {
          assert.equal(change.event, 'values');
          assert.deepEqual(Object.keys(change.values).sort(), ['counter', 'low']);
          assert.deepEqual(change.errors, {});
        }
        const spanMs = changes.at(-1).receivedAt - changes[0].receivedAt;
        assert.ok(spanMs >= 9 * 100 - 30, `10 messages in ${spanMs} ms, at most 10 a second`);
        assert.ok(changes.at(-1).values.counter > state.values.counter);
      }
      await standin.kill();
      for (const client of clients) {
        const detach = await nextWhere(client, (message) => message.event === 'detach');
        assert.deepEqual([detach.pid, detach.reason, detach.code], [standin.pid, 'the emulator has closed', 'ERR_EMULATOR_GONE']);
      }
      standin = await startStandin({ gameCode: 'GQLP02' });
      for (const client of clients) {
        // Values read before the detach came before it: after it, none until the next attach.
        const between = [];
        let attached;
        while ((attached = await client.next()).event !== 'attach') between.push(attached.event);
        assert.deepEqual([...new Set(between)], ['waiting']);
        assert.equal(attached.pid, standin.pid);
        const values = await nextWhere(client, (message) => message.event === 'values');
        assert.equal(values.values.code, 'GQLP02');
      }
      const state = await (await fetch(`${server.url}values`)).json();
      assert.equal(state.session.gameCode, 'GQLP02');
    } finally {
      clients.forEach((client) => client.close());
      await standin?.stop();
      await server.stop();
    }
  });

test("fields past the default 32 MiB are served from an emulator whose memory size override holds them",
  { skip: (process.platform !== 'linux' && 'Windows tells no memory object by its name') || skipIfEmulatorRunning() },
  async () => {
    const server = await startServer({ fields: { end: { address: 0x83FFFFFC, type: 'u32' } }, rate: 10, intervalMs: 10 });
    const standin = await startStandin({ layout: 'override', mem1Bytes: 0x4000000 });
    try {
      await server.nextEvent('attach');
      // Each word of the stand-in's MEM1 holds its own offset, once it has
      // filled it: the server may attach before.
      const deadline = Date.now() + 5000;
      let state;
      do state = await (await fetch(`${server.url}values`)).json();
      while (state.values.end !== 0x3FFFFFC && state.errors.end === undefined && Date.now() < deadline);
      assert.deepEqual([state.values.end, state.errors.end], [0x3FFFFFC, undefined]);
    } finally {
      await standin.stop();
      await server.stop();
    }
  });

test('it refuses another Host, another site\'s Origin, paths not its own, bad options and one client too many',
  async () => {
    const server = await startServer({ fields: FIELDS, maxClients: 2 });
    const clients = [];
    try {
      const { port } = server;
      const cases = [
        // [path, headers, status, body matched]
        ['/', {}, 200, /<script src="\/page.js">/],
        ['/?transparent&plain&font=24&fields=low,counter&seconds=30', {}, 200, /quellor/],
        ['/', { host: `localhost:${port}` }, 200, /quellor/],
        ['/', { host: `[::1]:${port}` }, 200, /quellor/],
        ['/values', { host: `192.168.1.5:${port}` }, 200, /"event":"state"/],
        // DNS rebinding: another site's name pointed at this machine.
        ['/values', { host: `attacker.example:${port}` }, 403, /its own address/],
        ['/', { host: 'attacker.example' }, 403, /its own address/],
        ['/values', { host: `127.0.0.1:${port}`, origin: 'http://attacker.example' }, 403, /another site/],
        ['/values', { host: `127.0.0.1:${port}`, origin: `http://127.0.0.1:${port}` }, 200, /"event":"state"/],
        ['/values', { host: `127.0.0.1:${port}`, origin: 'null' }, 403, /another site/],
        // Only its own files.
        ['/../package.json', {}, 404, /nothing here/],
        ['/%2e%2e/package.json', {}, 404, /nothing here/],
        ['/page.js/../../package.json', {}, 404, /nothing here/],
        ['/lib/serve.js', {}, 404, /nothing here/],
        ['/index.html', {}, 404, /nothing here/],
        ['/page.css', {}, 200, /transparent/],
        // Options the page does not take, each named.
        ['/?font=3', {}, 400, /font is a size in pixels from 6 to 200: 3/],
        ['/?font=big', {}, 400, /font is a size in pixels/],
        ['/?fields=counter,%3Cb%3Enope', {}, 400, /no field named &#34;&#60;b&#62;nope&#34;/],
        ['/?seconds=-1', {}, 400, /seconds is how long/],
        ['/?transparent=no', {}, 400, /transparent takes no value/],
        ['/?colour=red', {}, 400, /unknown option: colour/],
        ['/values?x=1', {}, 400, /takes no options/],
      ];
      for (const [pathname, headers, status, body] of cases) {
        const answer = await request(port, pathname, headers);
        assert.equal(answer.status, status, `${pathname} ${JSON.stringify(headers)}: ${answer.body}`);
        assert.match(answer.body, body, pathname);
      }
      assert.equal((await request(port, '/values', {}, 'POST')).status, 405);
      // No recording was given; a HEAD of /events is no client.
      assert.equal((await request(port, '/recording')).status, 404);
      assert.equal((await request(port, '/events', {}, 'HEAD')).status, 200);
      const html = await request(port, '/?font=3');
      assert.match(html.headers['content-type'], /^text\/html/);

      // WebSocket upgrades: from the page's own origin, or from no page at all.
      for (const [options, status] of [
        [{ origin: 'http://attacker.example' }, 403],
        [{ headers: { host: `attacker.example:${port}` } }, 403],
      ]) {
        await assert.rejects(socketClient(port, options).opened, (error) => error.status === status);
      }
      const own = socketClient(port, { origin: `http://127.0.0.1:${port}` });
      clients.push(own);
      await own.opened;
      const plain = eventSource(port);
      clients.push(plain);
      assert.equal((await plain.next()).event, 'state');
      // Two clients are the cap here: a third of either kind is turned away.
      await assert.rejects(socketClient(port).opened, (error) => error.status === 503);
      const third = await request(port, '/events');
      assert.equal(third.status, 503);
      assert.match(third.body, /already 2 clients/);
      plain.close();
      await new Promise((resolve) => setTimeout(resolve, 100));
      const next = socketClient(port);
      clients.push(next);
      await next.opened;
      assert.equal((await next.next()).event, 'state');
    } finally {
      clients.forEach((client) => client.close());
      await server.stop();
    }
  });

test('a stalled client is sent one message at a time, and then the latest state, never what it missed',
  { skip: skipIfEmulatorRunning() }, async () => {
    const standin = await startStandin();
    // The feed alone, in a script of its own, over the tracker attached to
    // the stand-in: its client takes its first message and stalls there.
    const script = `
      const tracker = require(${JSON.stringify(path.join(root, 'lib', 'tracker.js'))});
      const { createFeed } = require(${JSON.stringify(path.join(root, 'lib', 'feed.js'))});
      const feed = createFeed(${JSON.stringify(FIELDS)}, { rate: 1000 });
      feed.attach(tracker, tracker.attach());
      const writes = [];
      let release;
      feed.connect((texts, done) => { writes.push(texts.map((text) => JSON.parse(text))); release = done; });
      const reads = setInterval(() => feed.read(), 5);
      setTimeout(() => {
        const stalled = writes.length;
        const counter = new DataView(new Uint8Array(4).buffer);
        tracker.readInto(${COUNTER}, new Uint8Array(counter.buffer));
        release();
        const now = counter.getUint32(0);
        // Stalled again, with values read, then the emulator gone: once
        // written, what was read comes before the detach.
        setTimeout(() => {
          clearInterval(reads);
          feed.read();
          feed.detach({ pid: 1, reason: 'the emulator has closed' });
          release();
          console.log(JSON.stringify({ stalled, writes, now }));
          tracker.detach();
        }, 100);
      }, 600);`;
    try {
      const child = startLineProcess(process.execPath, ['-e', script]);
      const { stalled, writes, now } = JSON.parse(await child.nextLine());
      await child.stop();
      assert.equal(stalled, 1, 'nothing more is written while the first write is unfinished');
      assert.equal(writes.length, 3);
      assert.deepEqual(writes[0].map((message) => message.event), ['state']);
      // The counter went up some 60 times meanwhile: one message holds its last value.
      assert.deepEqual(writes[1].map((message) => message.event), ['values']);
      const [after] = writes[1];
      assert.ok(after.values.counter - writes[0][0].values.counter > 30, JSON.stringify(after.values));
      assert.ok(now - after.values.counter <= 1, `sent ${after.values.counter}, the counter at ${now}`);
      assert.deepEqual(writes[2].map((message) => message.event), ['values', 'detach']);
      assert.ok(writes[2][0].values.counter > after.values.counter);
    } finally {
      await standin.stop();
    }
  });
