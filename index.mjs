// The ES module entry: the same add-on, loaded once, as require('quellor')
// gives, as named exports and as the default export.
import { createRequire } from 'node:module';

const quellor = createRequire(import.meta.url)('./index.js');

export const { attach, detach, readProcessMemory } = quellor;
export default quellor;
