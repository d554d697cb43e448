// quellor/scan's compare loops (scan.cc), installed beside the tracker's
// functions in quellor_tracker.node.
#ifndef QUELLOR_SCAN_H_
#define QUELLOR_SCAN_H_

#include <node.h>

#include <cstddef>
#include <cstdint>

#include "platform/process.h"

void installScan(v8::Local<v8::Object> exports);

// pointer_scan.cc's functions, installed by installScan.
void installPointerScan(v8::Local<v8::Object> exports);

// tracker.cc's: gives look, in place, byteCount bytes from offset of the
// attached emulator's memory number memory (0 MEM1, 1 MEM2), where they lie
// mapped, as platform::lookAtMapped does. *looked is false where nothing
// was looked at: not attached, no such memory, or not mapped.
platform::ErrorCode lookAtTrackerMemory(std::uint32_t memory, std::uint32_t offset,
                                        std::size_t byteCount, platform::MappedLook look,
                                        void* context, bool* looked);

#endif  // QUELLOR_SCAN_H_
