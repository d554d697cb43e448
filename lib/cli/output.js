'use strict';
// What the commands print, and how: values as text and as JSON, the
// hexdump, and the drawers a watch draws with (lines when piped, a table
// redrawn in place in a terminal, a JSON object a line).
const { hex } = require('../hex');
const { printable } = require('../printable');
const { INTEGER_TYPE_NAMES } = require('../types');
const { EXIT, exitWith, onExit } = require('./exit');

const TERMINAL = {
  hideCursor: '\x1b[?25l',
  showCursor: '\x1b[?25h',
  clearScreen: '\x1b[2J',
  home: '\x1b[H',
  clearLineEnd: '\x1b[K',
  clearBelow: '\x1b[J',
  highlight: '\x1b[7m',
  plain: '\x1b[0m',
  up: (lines) => `\x1b[${lines}A`,
};

// With --hex, integers as hex of the type's width.
function formatted(type, value, inHex) {
  if (inHex && INTEGER_TYPE_NAMES.includes(type.name)) return hex(value, { digits: type.byteLength * 2 });
  return type.format(value);
}

// Text quoted as in JSON, with what JSON leaves as it is (DEL, C1, bidi
// controls) escaped too.
const shownValue = (type, value, inHex) => (typeof value === 'string'
  ? printable(JSON.stringify(value))
  : formatted(type, value, inHex));

// A value in JSON, such that every value reads back as itself: NaN and the
// infinities as their names in strings, -0 as -0.0 (some readers make an
// integer of -0, and drop its sign).
function jsonValue(type, value) {
  if (typeof value === 'string') return JSON.stringify(value);
  if (Object.is(value, -0)) return '-0.0';
  return Number.isFinite(value) ? type.format(value) : JSON.stringify(String(value));
}

function hexdump(bytes, start) {
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = bytes.subarray(at, at + 16);
    const codes = Array.from(row, (b) => b.toString(16).padStart(2, '0'));
    const text = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(`${hex(start + at, { digits: 8, prefix: '' })}  `
      + `${codes.slice(0, 8).join(' ').padEnd(23)}  ${codes.slice(8).join(' ').padEnd(23)}  |${text}|`);
  }
  return lines.join('\n');
}

// Piped: a line for each value when first read, and when it changes. Rows
// are { label, text, differs, changed }.
function lineDrawer(stream) {
  return {
    note: (state) => stream.write(`-- ${state}\n`),
    draw(rows) {
      const lines = rows.filter((row) => row.differs).map((row) => `${row.label} = ${row.text}\n`);
      if (lines.length > 0) stream.write(lines.join(''));
    },
    // The note that says why says so.
    markStale() {},
  };
}

// In a terminal: the table redrawn in place under its title, cut to the
// terminal's size so that nothing scrolls; the terminal given back at exit.
function tableDrawer(stream, title) {
  let restored = false;
  const restore = () => {
    if (restored) return;
    restored = true;
    stream.write(`${TERMINAL.plain}${TERMINAL.showCursor}\n`);
  };
  onExit.add(restore);
  process.on('exit', restore);
  for (const signal of ['SIGTERM', 'SIGHUP']) process.on(signal, () => exitWith(EXIT.done));
  stream.on('resize', () => stream.write(TERMINAL.clearScreen));
  stream.write(TERMINAL.hideCursor + TERMINAL.clearScreen);
  let lastRows = [];
  let lastState;
  const drawer = {
    note: (state) => drawer.draw(lastRows, state),
    markStale: () => drawer.draw(lastRows.map((row) => ({ ...row, text: `${row.text} (stale)`, changed: false })), lastState),
    draw(rows, state) {
      lastRows = rows;
      lastState = state;
      const height = Math.max(stream.rows || 24, 1);
      const width = Math.max(stream.columns || 80, 1);
      let labelWidth = 0;
      for (const row of rows) labelWidth = Math.max(labelWidth, row.label.length);
      const fit = (text) => text.slice(0, width);
      const roomForRows = height - 2;
      const shown = rows.length > roomForRows ? rows.slice(0, Math.max(roomForRows - 1, 0)) : rows;
      const lines = [fit(` ${title}${state ? `; ${state}` : ''}`), ''];
      for (const row of shown) {
        const start = fit(`${row.label.padEnd(labelWidth)}  `);
        const text = row.text.slice(0, width - start.length);
        lines.push(start + (row.changed ? TERMINAL.highlight + text + TERMINAL.plain : text));
      }
      if (shown.length < rows.length) lines.push(fit(`... and ${rows.length - shown.length} more: make the terminal taller`));
      stream.write(TERMINAL.home + lines.slice(0, height).map((line) => line + TERMINAL.clearLineEnd).join('\n')
        + TERMINAL.clearBelow);
    },
  };
  return drawer;
}

// One JSON object a line, each { event, time, ... }: time is milliseconds
// since 1970. `members` gives an object's members as JSON texts already
// made (values as jsonValue writes them).
function jsonDrawer(stream) {
  const members = (map) => Array.from(map, ([key, text]) => `${JSON.stringify(key)}:${text}`).join(',');
  return {
    event: (event, fields) => stream.write(`${JSON.stringify({ event, time: Date.now(), ...fields })}\n`),
    values(values, errors) {
      stream.write(`{"event":"values","time":${Date.now()},"values":{${members(values)}},"errors":{${members(errors)}}}\n`);
    },
  };
}

module.exports = { TERMINAL, formatted, hexdump, jsonDrawer, jsonValue, lineDrawer, shownValue, tableDrawer };
