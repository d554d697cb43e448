// Type-checked in a CommonJS project (module nodenext): the layer's typings
// accept the real uses and refuse the wrong ones.
import guest = require('quellor/guest');
import { GUEST_SIZE, MIRRORS, guestType, read, readBytes, toOffset, type Reader } from 'quellor/guest';
import { PointerError, pointerPath, readWatchFile, resolve, watchList, type TrackerReader } from 'quellor/guest';
import tracker = require('quellor/tracker');

declare const quellor: Reader;

const counter: number = read(quellor, MIRRORS.cached + 0x20, 'u32');
const speed: number = guest.read(quellor, 0x80003000, guestType('f32'));
const name: string = read(quellor, 0x80000000, 'str:6');
const title: string = read(quellor, 0xC0000000, 'str');
const bytes: Uint8Array = readBytes(quellor, 0x80000000, 6);
const offset: number = toOffset(0x81FFFFFC, 4);
const f32 = guestType('f32');
const text: string = f32.format(f32.decode(new ArrayBuffer(4)));
const size: 0x2000000 = GUEST_SIZE;
console.log(counter, speed, name, title, bytes, offset, text, size);

// The tracker is a reader too: MEM2 and pointer paths.
const fromTracker: TrackerReader = tracker;
const inMem2: number = read(tracker, 0x90001000, 'u32');
const path = pointerPath('[0x90001000]+8');
const pointed: number = read(fromTracker, path, 's16');
const at: number = resolve(tracker, '[[0x80004060]+4]+0x10', 4);
try {
  read(tracker, '[0x80004060]', 'u8');
} catch (error) {
  if (error instanceof PointerError) console.log(error.step, error.pointer, error.path);
}
const list = watchList(quellor, { lives: { address: 0x80001000, type: 'u8' } });
const lives: number | undefined = list.read().values.lives;
console.log(inMem2, pointed, at, path.steps[0].text, lives);
// @ts-expect-error a field needs a type
watchList(tracker, { lives: { address: 0x80001000 } });
// @ts-expect-error no such field
console.log(list.read().values.hp);

// @ts-expect-error a string type gives a string
const wrong: number = read(quellor, 0x80000000, 'str:6');
// @ts-expect-error there is no such type
read(quellor, 0x80000000, 'u64');
// @ts-expect-error the add-on comes first
read(0x80000000, 'u32');
// @ts-expect-error a number type formats numbers
f32.format('1.1');
console.log(wrong);

// A watch-list file's fields beside a script's own: both keep their names in values' type.
const both = watchList(tracker, readWatchFile('watch.json'), { hp: { address: 0x80001004, type: 'u16' } }).read().values;
const bothNumber: number | undefined = both.hp;
const fromFile: number | string | undefined = both.anyNameInTheFile;
console.log(bothNumber, fromFile);

// Any field name is a field's, those of Object.prototype too; a str length is a whole decimal number.
const keyed = watchList(tracker, {
  toString: { address: 0x80001000, type: 'u8' }, constructor: { address: 0x80000000, type: 'str:6' },
  ['__proto__']: { address: 0x80001004, type: 'u16' },
});
const keyedValues = keyed.read().values;
const keyedNumber: number | undefined = keyedValues.toString;
const keyedText: string | undefined = keyedValues.constructor;
const protoNumber: number | undefined = keyedValues.__proto__;
const failedStep: number | undefined = keyed.read().errors.toString?.step;
console.log(keyedNumber, keyedText, protoNumber, failedStep, read(quellor, 0x80000000, 'str:4096'));
// @ts-expect-error a str length is a whole number
read(quellor, 0x80000000, 'str:1.5');
// @ts-expect-error a str length is decimal
read(quellor, 0x80000000, 'str:0x10');
// @ts-expect-error a str length is positive
read(quellor, 0x80000000, 'str:-1');
// @ts-expect-error a str length is at least 1
guestType('str:0');
