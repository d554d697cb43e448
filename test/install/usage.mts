// The typings as an installed package's user meets them, from an ES module
// with module nodenext (tools/test-install.sh compiles it there).
import quellor, { attach, type ReadError } from 'quellor';
const attached: boolean | undefined = attach();
const bytes: ArrayBuffer = quellor.readProcessMemory(0, 6);
const failure: ReadError | undefined = undefined;
console.log(attached, bytes, failure);
