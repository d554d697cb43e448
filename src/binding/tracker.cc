// The script binding of quellor/tracker (lib/tracker.js): an attachment of
// its own, with both guest memories, reads into memory the script owns and
// many ranges read in one call. lib/tracker.js checks and translates the
// addresses; this file checks again only what keeps its own memory safe.
// Reads return an error code rather than throw: the script makes the Error,
// with the guest address in its message.
#include <node.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "attachment.h"
#include "glue.h"
#include "platform/process.h"
#include "scan.h"
#include "search/emulator_discovery.h"

namespace {

// The codes of reads that reach no process, beside the system's (positive),
// exported as NOT_ATTACHED, NO_MEM2 and OUTSIDE_MEMORY: the last for a range
// beyond the end of the attached emulator's memory (its size override
// makes it smaller than another's).
constexpr std::int32_t kNotAttached = -1;
constexpr std::int32_t kNoSecondMemory = -2;
constexpr std::int32_t kOutsideMemory = -3;

// A batch's table: for each range, its memory, its offset in that memory,
// its byte length and where its bytes go in the batch's bytes. Exported as
// TABLE_WORDS_PER_RANGE.
constexpr std::size_t kTableWordsPerRange = 4;

// This entry's attachment, one per host process, shared by every thread
// that loads it, and separate from quellor.cc's, with both memories,
// numbered as the attachment places their bases (kMem1, kMem2: exported as
// MEMORY_NUMBERS).
Attachment attachment;

// The disc's identity at guest address 0x80000000: the game code (game ID,
// maker), then the disc number and the revision, a byte each.
constexpr std::size_t kGameCodeBytes = 6;
constexpr std::size_t kDiscIdentityBytes = 8;

// What an attach found, for the script (lib/tracker.js turns the outcome
// into a status and its reasons).
struct AttachResult {
  const char* outcome;      // "attached", "no-process-list", "no-emulator",
                            // "not-opened", "no-guest-memory" or "gone"
  platform::ProcessId pid;  // 0 for none
  std::uint64_t mem1Bytes;
  std::uint64_t mem2Bytes;  // 0 for no MEM2
  char discIdentity[kDiscIdentityBytes];
  // How reads go: mapped, or by system call and why.
  bool mapped;
  std::string readsReason;
};

// A search's outcome, as the script names it.
const char* outcomeName(SearchOutcome outcome) {
  switch (outcome) {
    case SearchOutcome::kFound: break;
    case SearchOutcome::kNoProcessList: return "no-process-list";
    case SearchOutcome::kNoEmulator: return "no-emulator";
    case SearchOutcome::kNotOpened: return "not-opened";
    case SearchOutcome::kNoGuestMemoryInAny: return "no-guest-memory";
  }
  return "attached";
}

// wantedPid 0 takes the first emulator that holds guest memory: one with no
// game started listed before it must not block it.
AttachResult attachUnderLock(const Attachment::Lock& lock, platform::ProcessId wantedPid) {
  attachment.clear(lock);
  AttachResult result{"attached", wantedPid, 0, 0, {}, false, {}};
  GuestMemories memories = kNoGuestMemories;
  EmulatorSearch found;
  if (wantedPid == 0) {
    found = findEmulatorWithGuestMemory(&memories);
    result.pid = found.id;
  } else {
    found = openTrackedProcess(wantedPid);
    if (found.outcome == SearchOutcome::kFound) {
      memories = findGuestMemories(found.process);
      if (memories.mem1 < 0) {
        // A view found that can be read neither way is a process not opened.
        result.outcome =
            platform::readWay(found.process).readable ? "no-guest-memory" : "not-opened";
        platform::closeProcess(found.process);
        return result;
      }
    }
  }
  result.outcome = outcomeName(found.outcome);
  if (found.outcome != SearchOutcome::kFound) return result;

  // The disc's identity, read now, while the handle is surely this attachment's.
  if (platform::readMemory(found.process, static_cast<std::uint64_t>(memories.mem1),
                           result.discIdentity, kDiscIdentityBytes) != 0) {
    platform::closeProcess(found.process);
    result.outcome = "gone";
    return result;
  }
  const platform::ReadWay way = platform::readWay(found.process);
  result.mapped = way.mapped;
  result.readsReason = way.reason;
  attachment.replace(lock, found.process, memories);
  result.mem1Bytes = memories.mem1Bytes;
  result.mem2Bytes = memories.mem2Bytes;
  return result;
}

// attach(pid): pid 0 for the first emulator. Gives { outcome, pid,
// mem1Bytes, mem2Bytes, gameCode, discNumber, revision, mapped,
// readsReason }, pid null when no process was met, mem2Bytes 0 for no MEM2.
void attach(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  if (!args[0]->IsUint32()) return throwTypeError(isolate, "pid must be a whole number");
  const platform::ProcessId wantedPid = args[0].As<v8::Uint32>()->Value();
  AttachResult result;
  {
    const Attachment::Lock lock(attachment.mutex());
    result = attachUnderLock(lock, wantedPid);
  }
  v8::Local<v8::Object> status = v8::Object::New(isolate);
  defineValue(isolate, status, "outcome", newString(isolate, result.outcome));
  defineValue(isolate, status, "pid",
              result.pid == 0 ? v8::Null(isolate).As<v8::Value>()
                              : v8::Number::New(isolate, result.pid).As<v8::Value>());
  defineValue(isolate, status, "mem1Bytes",
              v8::Number::New(isolate, static_cast<double>(result.mem1Bytes)));
  defineValue(isolate, status, "mem2Bytes",
              v8::Number::New(isolate, static_cast<double>(result.mem2Bytes)));
  // Latin-1, cut at the first NUL.
  const std::size_t codeBytes = strnlen(result.discIdentity, kGameCodeBytes);
  defineValue(isolate, status, "gameCode",
              v8::String::NewFromOneByte(isolate,
                                         reinterpret_cast<const std::uint8_t*>(result.discIdentity),
                                         v8::NewStringType::kNormal, static_cast<int>(codeBytes))
                  .ToLocalChecked());
  const auto* identity = reinterpret_cast<const std::uint8_t*>(result.discIdentity);
  defineValue(isolate, status, "discNumber", v8::Number::New(isolate, identity[kGameCodeBytes]));
  defineValue(isolate, status, "revision", v8::Number::New(isolate, identity[kGameCodeBytes + 1]));
  defineValue(isolate, status, "mapped", v8::Boolean::New(isolate, result.mapped));
  defineValue(isolate, status, "readsReason", newString(isolate, result.readsReason.c_str()));
  args.GetReturnValue().Set(status);
}

void detach(const v8::FunctionCallbackInfo<v8::Value>&) {
  const Attachment::Lock lock(attachment.mutex());
  attachment.clear(lock);
}

// The one session (lib/session.js) of the host process: the isolate of the
// thread whose session holds the attachment, or null. A session on another
// thread would take the attachment from under it, so the claim is made here,
// where every thread sees it. A thread that ends with its session open
// gives it up as its environment is torn down.
std::mutex sessionMutex;
v8::Isolate* sessionIsolate = nullptr;

void giveUpSession(void* isolate) {
  const std::lock_guard<std::mutex> lock(sessionMutex);
  if (sessionIsolate == isolate) sessionIsolate = nullptr;
}

// claimSession(): true when this thread now holds the session, false while
// a thread (this one or another) holds it.
void claimSession(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  bool claimed;
  {
    const std::lock_guard<std::mutex> lock(sessionMutex);
    claimed = sessionIsolate == nullptr;
    if (claimed) sessionIsolate = isolate;
  }
  if (claimed) node::AddEnvironmentCleanupHook(isolate, giveUpSession, isolate);
  args.GetReturnValue().Set(claimed);
}

// releaseSession(): gives up this thread's claim, if it holds one.
void releaseSession(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  bool held;
  {
    const std::lock_guard<std::mutex> lock(sessionMutex);
    held = sessionIsolate == isolate;
    if (held) sessionIsolate = nullptr;
  }
  if (held) node::RemoveEnvironmentCleanupHook(isolate, giveUpSession, isolate);
}

// Whether byteCount bytes from offset lie in a memory of lengthBytes.
bool fits(std::uint64_t offset, std::uint64_t byteCount, std::uint64_t lengthBytes) {
  return offset <= lengthBytes && byteCount <= lengthBytes - offset;
}

void takeTarget(ReadTarget* read) {
  const Attachment::Lock lock(attachment.mutex());
  attachment.take(lock, read);
}

// readInto(memory, offset, target, targetOffset, byteLength): 0, or the
// read's error code.
void readInto(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  Bytes destination;
  if (!args[0]->IsUint32() || !args[1]->IsUint32() || !bytesOf(args[2], &destination) ||
      !args[3]->IsUint32() || !args[4]->IsUint32()) {
    return throwTypeError(isolate, "readInto(memory, offset, target, targetOffset, byteLength)");
  }
  const std::uint32_t memory = args[0].As<v8::Uint32>()->Value();
  const std::uint32_t offset = args[1].As<v8::Uint32>()->Value();
  const std::uint32_t targetOffset = args[3].As<v8::Uint32>()->Value();
  const std::uint32_t byteLength = args[4].As<v8::Uint32>()->Value();
  if (memory > kMem2 || !fits(offset, byteLength, kLargestMemorySize) ||
      !fits(targetOffset, byteLength, destination.lengthBytes)) {
    return throwTypeError(isolate, "readInto: range out of bounds");
  }
  ReadTarget read;
  takeTarget(&read);
  std::int32_t code;
  if (!read.attached) {
    code = kNotAttached;
  } else if (read.base[memory] < 0) {
    code = kNoSecondMemory;
  } else if (!fits(offset, byteLength, read.bytes[memory])) {
    code = kOutsideMemory;
  } else {
    code = static_cast<std::int32_t>(platform::readMemory(
        read.process.handle(), static_cast<std::uint64_t>(read.base[memory]) + offset,
        destination.data + targetOffset, byteLength));
  }
  args.GetReturnValue().Set(code);
}

// readRanges(table, bytes, errnos, scratch): reads every range of a batch
// (lib/tracker.js) in one platform call, sets each one's error code in
// errnos and gives how many failed, or kNotAttached with nothing read.
// scratch (an ArrayBuffer of RANGE_BYTES per range) holds the platform's
// list of ranges, so that a call allocates nothing.
void readRanges(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  Bytes table, bytes, errnos, scratch;
  if (!args[0]->IsUint32Array() || !bytesOf(args[0], &table) || !args[1]->IsUint8Array() ||
      !bytesOf(args[1], &bytes) || !args[2]->IsInt32Array() || !bytesOf(args[2], &errnos) ||
      !args[3]->IsArrayBuffer() || !bytesOf(args[3], &scratch)) {
    return throwTypeError(isolate, "readRanges(table, bytes, errnos, scratch)");
  }
  const std::size_t count = errnos.lengthBytes / sizeof(std::int32_t);
  if (table.lengthBytes != count * kTableWordsPerRange * sizeof(std::uint32_t) ||
      scratch.lengthBytes < count * sizeof(platform::ReadRange) ||
      reinterpret_cast<std::uintptr_t>(scratch.data) % alignof(platform::ReadRange) != 0) {
    return throwTypeError(isolate, "readRanges: the arrays do not fit the ranges");
  }
  ReadTarget read;
  takeTarget(&read);
  if (!read.attached) return args.GetReturnValue().Set(kNotAttached);

  // Typed arrays' bytes are aligned to their element size.
  const auto* words = reinterpret_cast<const std::uint32_t*>(table.data);
  auto* codes = reinterpret_cast<std::int32_t*>(errnos.data);
  auto* ranges = reinterpret_cast<platform::ReadRange*>(scratch.data);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t* entry = words + i * kTableWordsPerRange;
    const std::uint32_t memory = entry[0], offset = entry[1], byteLength = entry[2], at = entry[3];
    if (memory > kMem2 || !fits(offset, byteLength, kLargestMemorySize) ||
        !fits(at, byteLength, bytes.lengthBytes)) {
      return throwTypeError(isolate, "readRanges: a range out of bounds");
    }
    // A range in a memory that is not there, or beyond its end, is read as
    // no bytes at MEM1's start, which fails only as the whole read does,
    // and marked after.
    const bool present = read.base[memory] >= 0 && fits(offset, byteLength, read.bytes[memory]);
    new (&ranges[i]) platform::ReadRange{
        static_cast<std::uint64_t>(present ? read.base[memory] + offset : read.base[kMem1]),
        bytes.data + at, present ? byteLength : 0};
  }
  // An error code and its int32 counterpart share their bytes.
  platform::readRanges(read.process.handle(), ranges, count,
                       reinterpret_cast<platform::ErrorCode*>(codes));
  std::int32_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Read as no bytes, unless the process has gone. The table is read
    // again after the read, which could have written it had a script made
    // it share memory with bytes: so it is checked again.
    const std::uint32_t* entry = words + i * kTableWordsPerRange;
    const std::uint32_t memory = entry[0];
    if (codes[i] == 0 && (memory > kMem2 || read.base[memory] < 0)) {
      codes[i] = kNoSecondMemory;
    } else if (codes[i] == 0 && !fits(entry[1], entry[2], read.bytes[memory])) {
      codes[i] = kOutsideMemory;
    }
    if (codes[i] != 0) ++failed;
  }
  args.GetReturnValue().Set(failed);
}

// errorText(code): [the system's message, its symbolic name or undefined].
void errorText(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  if (!args[0]->IsUint32()) return throwTypeError(isolate, "code must be a system error number");
  const platform::ErrorCode code = args[0].As<v8::Uint32>()->Value();
  const std::string text = platform::errorText(code);
  const char* name = platform::errorName(code);
  v8::Local<v8::Value> parts[] = {newString(isolate, text.c_str()),
                                  name != nullptr ? newString(isolate, name).As<v8::Value>()
                                                  : v8::Undefined(isolate).As<v8::Value>()};
  args.GetReturnValue().Set(v8::Array::New(isolate, parts, 2));
}

void init(v8::Local<v8::Object> exports) {
  platform::keepAddonLoaded();
  installFunction(exports, "attach", attach);
  installFunction(exports, "detach", detach);
  installFunction(exports, "readInto", readInto);
  installFunction(exports, "readRanges", readRanges);
  installFunction(exports, "errorText", errorText);
  installFunction(exports, "claimSession", claimSession);
  installFunction(exports, "releaseSession", releaseSession);
  installScan(exports);
  // What lib/tracker.js and lib/native.d.ts read instead of copying.
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  defineNumber(isolate, exports, "RANGE_BYTES", sizeof(platform::ReadRange));
  defineNumber(isolate, exports, "TABLE_WORDS_PER_RANGE", kTableWordsPerRange);
  defineNumber(isolate, exports, "NOT_ATTACHED", kNotAttached);
  defineNumber(isolate, exports, "NO_MEM2", kNoSecondMemory);
  defineNumber(isolate, exports, "OUTSIDE_MEMORY", kOutsideMemory);
  constexpr NamedCode kMemoryNumbers[] = {{"mem1", kMem1}, {"mem2", kMem2}};
  defineCodes(isolate, exports, "MEMORY_NUMBERS", kMemoryNumbers);
  // Each memory's size where no override changes it.
  defineNumber(isolate, exports, "MEM1_BYTES", static_cast<double>(kGuestMemorySize));
  defineNumber(isolate, exports, "MEM2_BYTES", static_cast<double>(kSecondMemorySize));
  defineNumber(isolate, exports, "LARGEST_MEMORY_BYTES", static_cast<double>(kLargestMemorySize));
}

}  // namespace

platform::ErrorCode lookAtTrackerMemory(std::uint32_t memory, std::uint32_t offset,
                                        std::size_t byteCount, platform::MappedLook look,
                                        void* context, bool* looked) {
  *looked = false;
  if (memory > kMem2) return 0;
  ReadTarget read;
  takeTarget(&read);
  if (!read.attached || read.base[memory] < 0 || !fits(offset, byteCount, read.bytes[memory])) {
    return 0;
  }
  return platform::lookAtMapped(read.process.handle(),
                                static_cast<std::uint64_t>(read.base[memory]) + offset, byteCount,
                                look, context, looked);
}

// Context-aware, as quellor.cc: every context that loads it shares the one
// attachment above.
NODE_MODULE_INIT() { init(exports); }
