'use strict';
// The page quellor serve shows at /: each field's name and value, a plot
// of each numeric one over the last minute, and the session's state, fed
// by the server's WebSocket, reconnecting by itself. Its options (checked
// by the server before the page is sent): ?transparent, ?plain,
// ?fields=a,b, ?font=PX, ?seconds=N (0: no plots).
(() => {
  const params = new URLSearchParams(window.location.search);
  const only = params.has('fields') ? params.get('fields').split(',').filter((name) => name !== '') : null;
  const plotMs = (params.has('seconds') ? Number(params.get('seconds')) : 60) * 1000;
  document.body.classList.toggle('transparent', params.has('transparent'));
  document.body.classList.toggle('plain', params.has('plain'));
  if (params.has('font')) document.body.style.fontSize = `${Number(params.get('font'))}px`;

  const sessionLine = document.getElementById('session');
  const list = document.getElementById('fields');
  const INTEGER_BYTES = { u8: 1, u16: 2, u32: 4, s8: 1, s16: 2, s32: 4 };
  let rows = new Map();
  // The server's clock less this page's: plots run on the server's times.
  let clockOffsetMs = 0;
  const now = () => Date.now() + clockOffsetMs;

  // An f32 as the shortest decimal that is the same float.
  const shortestFloat = (value) => {
    for (let digits = 1; digits < 17; digits++) {
      const text = value.toPrecision(digits);
      if (Math.fround(Number(text)) === value) return String(Number(text));
    }
    return String(value);
  };
  const formatted = (field, value) => {
    if (typeof value === 'string') return value;
    const bytes = INTEGER_BYTES[field.type];
    if (bytes !== undefined && field.hex) {
      const unsigned = value < 0 ? value + 2 ** (8 * bytes) : value;
      return `0x${unsigned.toString(16).toUpperCase().padStart(bytes * 2, '0')}`;
    }
    if (field.type === 'f32') return shortestFloat(value);
    if (Object.is(value, -0)) return '-0';
    return String(value);
  };

  function build(fields) {
    list.replaceChildren();
    rows = new Map();
    for (const field of fields) {
      if (only !== null && !only.includes(field.name)) continue;
      const box = document.createElement('section');
      box.className = 'field';
      const row = document.createElement('div');
      row.className = 'row';
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = field.name;
      const value = document.createElement('span');
      value.className = 'value';
      value.textContent = '-';
      row.append(name, value);
      box.append(row);
      const numeric = !field.type.startsWith('str') && plotMs > 0;
      let canvas = null;
      if (numeric) {
        canvas = document.createElement('canvas');
        box.append(canvas);
      }
      list.append(box);
      rows.set(field.name, { field, value, canvas, samples: [] });
    }
    if (only !== null) {
      // In the order asked for.
      for (const name of only) if (rows.has(name)) list.append(rows.get(name).value.closest('section'));
    }
  }

  function setValues(values, errors, time) {
    for (const [name, value] of Object.entries(values)) {
      const row = rows.get(name);
      if (row === undefined) continue;
      row.value.textContent = formatted(row.field, value);
      row.value.classList.remove('error');
      if (row.canvas !== null && typeof value === 'number') row.samples.push([time, value]);
    }
    for (const [name, error] of Object.entries(errors)) {
      const row = rows.get(name);
      if (row === undefined) continue;
      row.value.textContent = error.message;
      row.value.classList.add('error');
      if (row.canvas !== null) row.samples.push([time, NaN]);
    }
    plotsDue = true;
  }

  function showSession(session) {
    sessionLine.className = session.state;
    list.classList.toggle('stale', session.state !== 'attached');
    if (session.state === 'attached') {
      sessionLine.textContent = `attached to PID ${session.pid}${session.gameCode ? `, ${session.gameCode}` : ''}`;
    } else if (session.state === 'waiting') {
      sessionLine.textContent = `waiting for the emulator: ${session.reason}`;
    } else {
      sessionLine.textContent = session.state;
    }
  }

  let session = { state: 'starting' };
  function handle(message) {
    switch (message.event) {
      case 'state':
        clockOffsetMs = message.time - Date.now();
        build(message.fields);
        // An overlay shows the values alone.
        document.getElementById('recording').hidden = !message.recording
          || params.has('transparent') || params.has('plain');
        session = message.session;
        setValues(message.values, message.errors, message.time);
        break;
      case 'values':
        setValues(message.values, message.errors, message.time);
        return;
      case 'attach':
        session = { state: 'attached', pid: message.pid, gameCode: message.gameCode, mem2: message.mem2 };
        break;
      case 'game':
        session = { ...session, gameCode: message.gameCode };
        break;
      case 'detach':
      case 'waiting':
        session = { state: 'waiting', reason: message.reason };
        break;
      default:
        return;
    }
    showSession(session);
  }

  // Plots: the last plotMs of each numeric field, as steps, drawn at most
  // once a frame, and only while something is on them.
  let plotsDue = false;
  let lineColor;
  function drawPlot({ canvas, samples }, end) {
    const start = end - plotMs;
    // The sample before the window's start still holds at its start.
    while (samples.length > 1 && samples[1][0] <= start) samples.shift();
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    let low = Infinity;
    let high = -Infinity;
    for (const [, value] of samples) {
      if (Number.isFinite(value)) {
        low = Math.min(low, value);
        high = Math.max(high, value);
      }
    }
    if (low === Infinity) return;
    if (low === high) {
      low -= 1;
      high += 1;
    }
    const pad = 2 * ratio;
    const x = (time) => ((Math.max(time, start) - start) / plotMs) * width;
    const y = (value) => pad + (1 - (value - low) / (high - low)) * (height - 2 * pad);
    // The style's line colour, which the page's options set once, as it loads.
    lineColor ??= getComputedStyle(document.documentElement).getPropertyValue('--line') || '#4fc3f7';
    context.strokeStyle = lineColor;
    context.lineWidth = 2 * ratio;
    context.beginPath();
    let drawing = false;
    samples.forEach(([time, value], i) => {
      const until = i + 1 < samples.length ? samples[i + 1][0] : end;
      if (!Number.isFinite(value)) {
        drawing = false;
        return;
      }
      if (drawing) context.lineTo(x(time), y(value));
      else context.moveTo(x(time), y(value));
      context.lineTo(x(until), y(value));
      drawing = true;
    });
    context.stroke();
  }
  let lastDrawn = 0;
  function frame(time) {
    window.requestAnimationFrame(frame);
    // The plots scroll: redrawn a few times a second when nothing new came.
    if (!plotsDue && time - lastDrawn < 100) return;
    plotsDue = false;
    lastDrawn = time;
    const end = now();
    for (const row of rows.values()) if (row.canvas !== null && row.samples.length > 0) drawPlot(row, end);
  }
  window.requestAnimationFrame(frame);

  // The feed, reconnecting by itself: soon at first, then less often.
  let retryMs = 250;
  function connect() {
    const socket = new WebSocket(`${window.location.protocol === 'https:' ? 'wss' : 'ws'}://${window.location.host}/ws`);
    socket.addEventListener('open', () => { retryMs = 250; });
    socket.addEventListener('message', (message) => handle(JSON.parse(message.data)));
    socket.addEventListener('close', () => {
      sessionLine.className = 'waiting';
      sessionLine.textContent = 'reconnecting to quellor serve';
      list.classList.add('stale');
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 2000);
    });
  }
  connect();
})();
