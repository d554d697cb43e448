// Compiled with tsc --noEmit: the typings accept the real uses and refuse
// the wrong ones.
import { attach, detach, readProcessMemory, ReadError } from '../..';

const result: boolean | undefined = attach();
attach(false);
attach(true);
detach();
const bytes: ArrayBuffer = readProcessMemory(0x20, 4);
const counter: number = new DataView(bytes).getUint32(0);
try {
  readProcessMemory(0, 16);
} catch (error) {
  const failure = error as ReadError;
  const code: string | undefined = failure.code;
  const errno: number = failure.errno;
  console.log(code, errno);
}
console.log(result, counter);

// @ts-expect-error the offset is a number
readProcessMemory('16', 4);
// @ts-expect-error the size is required
readProcessMemory(16);
// @ts-expect-error attach takes a Boolean
attach(1);
// @ts-expect-error attach's result is not always a Boolean
const always: boolean = attach();
console.log(always);
