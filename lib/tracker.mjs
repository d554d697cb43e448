// quellor/tracker for ES modules: the same module as tracker.js, loaded once.
import { createRequire } from 'node:module';

const tracker = createRequire(import.meta.url)('./tracker.js');

export const {
  NOT_ATTACHED, NO_MEM2, OUTSIDE_MEMORY, attach, createBatch, detach, locate, memorySizes, readInto,
  readMany,
} = tracker;
export default tracker;
