// Type-checked in an ES module project (module nodenext): named imports and
// the default import of the layer.
import guest, { TYPE_NAMES, guestType, read, type GuestType, type Reader } from 'quellor/guest';

declare const quellor: Reader;

const lives: number = read(quellor, 0x80001000, 'u8');
const position: number = guest.read(quellor, 0x80001004, 'f64');
const code: string = read(quellor, 0x80000000, guestType('str:6'));
const type: GuestType<number> = guestType('s16');
const names: readonly string[] = TYPE_NAMES;
console.log(lives, position, code, type.byteLength, names);

// @ts-expect-error a number type gives a number
const wrong: string = guest.read(quellor, 0x80001000, 'u8');
// @ts-expect-error addresses are numbers
read(quellor, '0x80001000', 'u8');
console.log(wrong);
