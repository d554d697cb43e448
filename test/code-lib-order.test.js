'use strict';
// lib/'s modules in one downward order: each requires only modules below
// it, so that no module is handed another's exports half made. Read from
// the files' own require and import calls, deferred ones too: a require
// put off until a call still closes a circle.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const lib = path.join(__dirname, '..', 'lib');
const LOCAL = /\brequire\(\s*'(\.\.?\/[^']+)'\s*\)|\bimport\(\s*'(\.\.?\/[^']+)'\s*\)|\bfrom\s+'(\.\.?\/[^']+)'/g;

// Each script module's path in lib/ (its folders too) and the lib/ modules
// it loads, by the same paths.
function requireGraph() {
  const graph = new Map();
  const files = fs.readdirSync(lib, { recursive: true }).filter((name) => /\.m?js$/.test(name));
  for (const file of files.map((name) => name.split(path.sep).join('/'))) {
    const source = fs.readFileSync(path.join(lib, file), 'utf8');
    const loads = [...source.matchAll(LOCAL)].map((match) => {
      const name = path.posix.join(path.posix.dirname(file), match[1] ?? match[2] ?? match[3]);
      return path.extname(name) === '' ? `${name}.js` : name;
    });
    graph.set(file, [...new Set(loads)]);
  }
  return graph;
}

// The first circle met, as the files along it, or null.
function findCircle(graph) {
  const done = new Set();
  const walk = (file, trail) => {
    if (trail.includes(file)) return [...trail.slice(trail.indexOf(file)), file];
    if (done.has(file)) return null;
    for (const next of graph.get(file) ?? []) {
      const circle = walk(next, [...trail, file]);
      if (circle) return circle;
    }
    done.add(file);
    return null;
  };
  for (const file of graph.keys()) {
    const circle = walk(file, []);
    if (circle) return circle;
  }
  return null;
}

test("lib/'s modules each load only modules below them, and only ones that exist", () => {
  const graph = requireGraph();
  for (const [file, loads] of graph) {
    for (const name of loads) assert.ok(graph.has(name), `${file} loads ${name}, which is not in lib/`);
  }
  const circle = findCircle(graph);
  assert.equal(circle, null, `a circle: ${circle?.join(' -> ')}`);
});
