// quellor/serve for ES modules: the same module as serve.js, loaded once.
import { createRequire } from 'node:module';

const served = createRequire(import.meta.url)('./serve.js');

export const { DEFAULT_HOST, DEFAULT_PORT, DEFAULT_RATE, DEFAULT_READ_INTERVAL_MS, serve } = served;
export default served;
