// Type-checked in a CommonJS and an ES module project (module nodenext):
// quellor/scan as a script uses it.
import tracker from 'quellor/tracker';
import { createScanner, ScanError, TYPE_NAMES, type Candidate, type ScanType } from 'quellor/scan';
import { readWatchFile, watchList } from 'quellor/guest';

tracker.attach();
const scanner = createScanner(tracker, {
  type: 'f32', memory: 'both', tolerance: 0.01, onProgress: (done, total) => done / total, maxMemoryMiB: 2048,
});
let count: number = scanner.first('unknown');
count = scanner.next({ op: 'increasedBy', value: 1, against: 'first' });
count = scanner.next('changed');
count = scanner.undo();
const rows: Candidate[] = scanner.page(0, 10);
console.log(count, rows[0]?.address, scanner.watchList(5).read().values);
try {
  scanner.next({ op: 'between', value: 1, to: 2 });
} catch (error) {
  if (error instanceof ScanError && error.code === 'ERR_SCAN_MEMORY') console.log(error.message);
  else if (error instanceof ScanError) console.log(error.code);
}
console.log(watchList(tracker, readWatchFile('found.json')).read().values);

// The number types of reads, then text and bytes.
const types: readonly ScanType[] = ['u8', 's32', 'f64', 'text', 'bytes'];
console.log(types, TYPE_NAMES.includes('bytes'));
// @ts-expect-error no such type
createScanner(tracker, { type: 'u64' });
// @ts-expect-error str is a type of reads: the scanner finds text
createScanner(tracker, { type: 'str' });
// @ts-expect-error increased compares with a step before: not a first scan
scanner.first('increased');
