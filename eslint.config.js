'use strict';
// The JavaScript's lint (`npm run lint`): ESLint's recommended rules over
// every script here, the package's, the tests' and their support's, the benchmark's and the build's.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build/', 'prebuilds/', 'node_modules/', 'bench/napi/build/'] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2024, sourceType: 'commonjs', globals: globals.node },
    rules: {
      // Escaping control characters is what those patterns are for.
      'no-control-regex': 'off',
      // A catch left empty says the failure is expected (a read past the end).
      'no-empty': ['error', { allowEmptyCatch: true }],
      // A scenario takes the add-on first whether it uses it or not; a rest
      // sibling is how a key is left out of a copy.
      'no-unused-vars': ['error', { args: 'none', ignoreRestSiblings: true }],
      'no-new-func': 'error',
    },
  },
  { files: ['**/*.mjs'], languageOptions: { sourceType: 'module' } },
  // The page quellor serve sends runs in a browser.
  { files: ['lib/page/**/*.js'], languageOptions: { sourceType: 'script', globals: globals.browser } },
];
