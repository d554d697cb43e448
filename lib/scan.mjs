// quellor/scan for ES modules: the same module as scan.js, loaded once.
import { createRequire } from 'node:module';

const scan = createRequire(import.meta.url)('./scan.js');

export const {
  FIRST_OPS, NEXT_OPS, POINTER_DEFAULTS, PointerIndex, PointerPaths, ScanError, Scanner, TYPE_NAMES, createScanner,
  loadPointerPaths, pointerIndex, pointerScan,
} = scan;
export default scan;
