'use strict';
// Text from outside (a game's memory, a user's names, paths and arguments)
// as the command prints it, so that it can't drive the terminal or hide
// what it says: control characters (C0, DEL, C1), the line and paragraph
// separators, bidi controls and lone surrogates are escaped in sight, C0 as
// JSON escapes them (\n, \u001b), the others as \uXXXX. Everything else,
// backslashes too, is left as it is.
const NOT_PRINTABLE = /[\p{Cc}\p{Bidi_Control}\p{Cs}\u2028\u2029]/gu;

const escaped = (character) => (character < ' '
  ? JSON.stringify(character).slice(1, -1)
  : `\\u${character.charCodeAt(0).toString(16).padStart(4, '0')}`);

const printable = (text) => String(text).replace(NOT_PRINTABLE, escaped);

module.exports = { printable };
