'use strict';
// quellor watch --record FILE: the watch's events written to a file as they
// come, as JSON lines (what --json prints), or as CSV when the file's name
// ends in .csv. Each line is handed to the system as it is made, so a crash
// loses nothing already written. A file that exists is added to.
const fs = require('node:fs');
const { UsageError } = require('./exit');
const { jsonValue } = require('./output');
const { jsonListener, rowError } = require('./watching');

// A cell of text, quoted as CSV quotes it; text that a spreadsheet would
// take for a formula (a game's text, an error's message) starts with ' so
// that it stays text.
function csvText(text) {
  const safe = /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
  return /[",\r\n]/.test(safe) || safe !== text ? `"${safe.replace(/"/g, '""')}"` : safe;
}

// The events as CSV rows: time, event, what the event says (details), and
// each field's value after a read (its error's message, in parentheses).
function csvListener(watched, write) {
  const latest = new Array(watched.length).fill('');
  const row = (time, event, details) => write(`${[time, event, csvText(details), ...latest].join(',')}\n`);
  return (event, fields) => {
    if (event === 'start') return;
    if (event !== 'values') {
      const details = Object.entries(fields).map(([key, value]) => `${key}=${Array.isArray(value) ? value.join('; ') : value}`);
      row(Date.now(), event, details.join(' '));
      return;
    }
    if (fields.changed.length === 0) return;
    watched.forEach((entry, i) => {
      const error = fields.errors[i];
      const value = fields.values[i];
      if (error) latest[i] = csvText(`(${rowError(error, entry.path)})`);
      else latest[i] = typeof value === 'string' ? csvText(value) : jsonValue(entry.type, value).replace(/"/g, '');
    });
    row(Date.now(), 'values', '');
  };
}

function recorder(file, watched) {
  let fd;
  try {
    fd = fs.openSync(file, 'a');
  } catch (error) {
    throw new UsageError(`cannot record to ${file}: ${error.message}`);
  }
  const write = (text) => fs.writeSync(fd, text);
  if (!/\.csv$/i.test(file)) return jsonListener(watched, { write });
  // The header goes first, in a file that is new or empty.
  if (fs.fstatSync(fd).size === 0) {
    write(`time,event,details,${watched.map((entry) => csvText(entry.key)).join(',')}\n`);
  }
  return csvListener(watched, write);
}

module.exports = { recorder };
