// quellor/scan for ES modules: the same module as scan.js, loaded once.
import { createRequire } from 'node:module';

const scan = createRequire(import.meta.url)('./scan.js');

export const { FIRST_OPS, NEXT_OPS, ScanError, Scanner, TYPE_NAMES, createScanner } = scan;
export default scan;
