// Compiled with tsc --module nodenext: the package imported from an ES
// module, by name, as named and as default imports.
import quellor, { attach, readProcessMemory, type ReadError } from 'quellor';

const result: boolean | undefined = attach();
const bytes: ArrayBuffer = readProcessMemory(0, 6);
const same: typeof attach = quellor.attach;
quellor.detach();
try {
  quellor.readProcessMemory(0x20, 4);
} catch (error) {
  const errno: number = (error as ReadError).errno;
  console.log(errno);
}
console.log(result, bytes, same);

// @ts-expect-error the offset is a number
quellor.readProcessMemory('16', 4);
// @ts-expect-error there is no such export
import { write } from 'quellor';
console.log(write);
