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

// A tracker script: a session, and a watch list over its tracker.
const tracker = guest.session({ intervalMs: 50 });
const list = guest.watchList(tracker.tracker, {
  hp: { address: '[[0x80004060]+4]+0x10', type: 'u32' },
  name: { address: 0x90000000, type: 'str:6' },
});
tracker.on('attach', (status) => console.log(status.pid, status.memories.mem2));
tracker.on('game', (gameCode: string, previous: string | undefined) => console.log(gameCode, previous));
tracker.on('detach', ({ reason, code }) => console.log(reason, code === 'ERR_GAME_STOPPED'));
tracker.on('waiting', ({ attached, pid, reason, code }) => console.log(attached === false, pid ?? 'none', reason, code));
guest.session({ intervalMs: 1000 / 60 }).close();
guest.session({ game: 'GQLE' }).close();
tracker.on('tick', () => {
  const { values, changed, errors } = list.read();
  const hp: number | undefined = values.hp;
  const name: string | undefined = values.name;
  console.log(hp, name, changed.join(), errors.hp?.message);
  // @ts-expect-error text is a string
  const wrongName: number | undefined = values.name;
  console.log(wrongName);
});
// @ts-expect-error there is no such event
tracker.on('frame', () => {});
tracker.close();

// @ts-expect-error a number type gives a number
const wrong: string = guest.read(quellor, 0x80001000, 'u8');
// @ts-expect-error addresses are numbers or paths
read(quellor, true, 'u8');
console.log(wrong);
