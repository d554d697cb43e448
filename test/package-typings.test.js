'use strict';
// The typings, as a TypeScript project compiles against them.
const path = require('node:path');
const { test } = require('node:test');
const { NODENEXT, skipTypes, typecheck } = require('../tools/typescript');

test('the typings accept the real contract and refuse what it refuses, required and imported', { skip: skipTypes }, () => {
  const types = path.join(__dirname, 'types');
  typecheck([path.join(types, 'usage.ts')], { options: ['--skipLibCheck'] });
  typecheck([path.join(types, 'usage.mts'), path.join(types, 'usage.cts')], { options: ['--skipLibCheck', ...NODENEXT] });
});
