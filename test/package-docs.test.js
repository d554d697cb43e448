'use strict';
// docs/api.md documents every entry the package exports, every name each
// entry exports (a class's methods and accessors too), in the entry's own
// section, and every error code the typings name.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const root = path.join(__dirname, '..');
const api = fs.readFileSync(path.join(root, 'docs', 'api.md'), 'utf8');
const { exports: entries } = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));

// The entry's name as users load it ('.' is quellor), with its files.
const packageEntries = Object.entries(entries)
  .filter(([subpath]) => subpath !== './package.json')
  .map(([subpath, files]) => ({ name: subpath === '.' ? 'quellor' : `quellor/${subpath.slice(2)}`, files }));

// The level-2 sections, with their subsections, whose headings name the
// entry.
const sectionsOf = (entry) => api.split(/^(?=## )/m).filter((section) => {
  const heading = section.slice(0, section.indexOf('\n'));
  return heading.startsWith('## ') && (heading.includes(`\`${entry}\``) || heading.includes(`require('${entry}')`));
});

// A name in the text's inline code as the docs write it: `name`,
// `name(...)`, `object.name`, `new Name(...)`.
function named(text, name) {
  const word = new RegExp(`(^|[.\\s])${name}(?![\\w$])`);
  // Inline code may wrap; fenced examples are no inline code.
  const prose = text.replace(/^```[^]*?^```$/gm, '');
  return (prose.match(/`[^`]+`/g) ?? []).some((code) => word.test(code.slice(1, -1)));
}

// A class's own methods and accessors, as users call them.
function memberNames(value) {
  if (typeof value !== 'function' || !value.prototype) return [];
  return Object.getOwnPropertyNames(value.prototype).filter((name) => name !== 'constructor');
}

test('every entry of package.json has its section in docs/api.md, naming every export and class member', () => {
  assert.deepEqual(packageEntries.map(({ name }) => name), ['quellor', 'quellor/guest', 'quellor/tracker', 'quellor/scan',
    'quellor/serve']);
  const missing = [];
  for (const { name, files } of packageEntries) {
    const sections = sectionsOf(name);
    if (sections.length !== 1) {
      missing.push(`${name}: ${sections.length} sections, not one`);
      continue;
    }
    const [section] = sections;
    const exported = require(path.join(root, files.require));
    for (const [key, value] of Object.entries(exported)) {
      if (!named(section, key)) missing.push(`${name}: ${key}`);
      for (const member of memberNames(value)) {
        if (!named(section, member)) missing.push(`${name}: ${key}'s ${member}`);
      }
    }
  }
  assert.deepEqual(missing, []);
});

test('every error code the typings name is in the table of error codes', () => {
  const table = api.slice(api.indexOf('\n## Error codes'));
  const typings = packageEntries.map(({ files }) => fs.readFileSync(path.join(root, files.types), 'utf8')).join('\n');
  const codes = [...new Set(typings.match(/'ERR_[A-Z0-9_]+'/g).map((quoted) => quoted.slice(1, -1)))];
  assert.ok(codes.includes('ERR_SCAN_MEMORY'), codes.join(' '));
  assert.deepEqual(codes.filter((code) => !table.includes(`| \`${code}\` |`)), []);
});
