'use strict';
// Integers as the command and the guest-memory layer write them: upper-case
// hexadecimal, the sign first, then the prefix and at least `digits` digits.
function hex(value, { digits = 1, prefix = '0x' } = {}) {
  return `${value < 0 ? '-' : ''}${prefix}${Math.abs(value).toString(16).toUpperCase().padStart(digits, '0')}`;
}

module.exports = { hex };
