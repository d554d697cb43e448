// quellor/scan's compare loops (scan.cc), installed beside the tracker's
// functions in quellor_tracker.node.
#ifndef QUELLOR_SCAN_H_
#define QUELLOR_SCAN_H_

#include <node.h>

void installScan(v8::Local<v8::Object> exports);

#endif  // QUELLOR_SCAN_H_
