// Type-checked in a CommonJS and an ES module project (module nodenext):
// quellor/tracker's API as a tracker uses it.
import tracker, {
  NO_MEM2, attach, createBatch, readInto, type AttachFailureCode, type AttachStatus, type Batch,
} from 'quellor/tracker';

const status: AttachStatus = attach({ pid: 1234 });
if (status.attached) {
  const wii: boolean = status.memories.mem2;
  const code: string = status.gameCode;
  console.log(wii, code, status.pid);
} else {
  const reason: string = status.reason;
  const pid: number | null = status.pid;
  const code: AttachFailureCode = status.code;
  console.log(reason, pid, code === 'ERR_NO_GAME');
}
const word = new DataView(new ArrayBuffer(4));
readInto(0x90001000, word);
readInto(0x80000000, new Uint8Array(6), 0, 6);
const batch: Batch = createBatch([{ address: 0x80004060, byteLength: 4 }, { address: 0xD0000000, byteLength: 8 }]);
const failed: number = batch.read();
const failure = batch.error(1);
if (failure !== null && failure.errno === NO_MEM2) console.log(failure.code);
if (failure?.code === 'ERR_GAME_STOPPED' || failure?.code === 'ERR_EMULATOR_GONE') console.log(failure.systemCode);
console.log(failed, batch.bytes[batch.offsets[0]], batch.errnos[1], tracker.readMany([]).length);
tracker.detach();

// @ts-expect-error a status says why only when it is not attached
console.log(status.reason);
// @ts-expect-error addresses are numbers
readInto('0x90001000', word);
// @ts-expect-error a range needs its byte length
createBatch([{ address: 0x80000000 }]);
