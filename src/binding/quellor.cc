// The script binding: attach, detach and readProcessMemory, and the one
// attachment to the emulator that they share.
#include <node.h>

#include <cstdint>
#include <string>

#include "attachment.h"
#include "glue.h"
#include "platform/process.h"
#include "read_result.h"
#include "search/emulator_discovery.h"

namespace {

// The attachment, one per host process and shared by every thread that
// loads the add-on (the main thread, workers, Electron renderers), with
// MEM1 alone. `attaching` set means the attachment does not stand and reads
// are refused; the attachment's mutex guards it too. Before the first
// attach nothing is held, and reads go to the null handle.
Attachment attachment;
bool attaching = false;

// An Error with the system's message, its error number as `errno` and, where
// the platform has one, its symbolic name as `code`.
void throwSystemError(v8::Isolate* isolate, platform::ErrorCode code) {
  const std::string text = platform::errorText(code);
  // Exception::Error always makes an object.
  v8::Local<v8::Object> error =
      v8::Exception::Error(newString(isolate, text.c_str())).As<v8::Object>();
  // Defined, not set: no setter a script has put on Error.prototype runs.
  defineNumber(isolate, error, "errno", code);
  if (const char* name = platform::errorName(code)) {
    defineValue(isolate, error, "code", newString(isolate, name));
  }
  isolate->ThrowException(error);
}

void attach(const v8::FunctionCallbackInfo<v8::Value>& args) {
  // A search takes milliseconds; a script may loop on attach(false).
  if (!yieldToEngine(args)) return;
  const bool setsFlag = args[0]->IsBoolean();
  const bool flag = setsFlag && args[0]->BooleanValue(args.GetIsolate());
  bool result;
  {
    const Attachment::Lock lock(attachment.mutex());
    if (setsFlag) attaching = flag;
    if (attaching) return;

    attaching = true;
    attachment.clear(lock);
    const EmulatorSearch found = findEmulatorProcess();
    if (found.outcome == SearchOutcome::kFound) {
      const std::int64_t base = findGuestMemory(found.process);
      // Held without guest memory too, until the next attach.
      attachment.replace(lock, found.process,
                         {base, kNoGuestMemory, base >= 0 ? kGuestMemorySize : 0, 0});
      if (base >= 0) attaching = false;
    }
    result = attaching;
  }
  args.GetReturnValue().Set(result);
}

// Present for scripts written against it; the attachment lasts as long as
// the host process, and the next attach closes the handle it replaces.
void detach(const v8::FunctionCallbackInfo<v8::Value>&) {}

// Truncates toward zero and keeps the low 32 bits. NaN, the infinities and
// numbers beyond the signed 64-bit range give offset 0.
std::uint32_t wrapToOffset(double number) {
  constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
  if (!(number >= -kInt64Limit && number < kInt64Limit)) return 0;
  const std::int64_t whole = static_cast<std::int64_t>(number);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// Truncates toward zero. NaN, the infinities and numbers beyond the signed
// 32-bit range give INT32_MIN, a negative count.
std::int32_t toCount(double number) {
  constexpr double kBelowInt32Min = -2147483649.0;  // -2^31 - 1
  constexpr double kInt32Limit = 2147483648.0;      // 2^31
  if (!(number > kBelowInt32Min && number < kInt32Limit)) return INT32_MIN;
  return static_cast<std::int32_t>(number);
}

void readProcessMemory(const v8::FunctionCallbackInfo<v8::Value>& args) {
  // Before the result is made: a read of the whole memory takes
  // milliseconds, so each read then answers a stop as promptly as the one
  // before it allows.
  if (!yieldToEngine(args)) return;
  v8::Isolate* isolate = args.GetIsolate();
  bool refused;
  ReadTarget target;
  {
    const Attachment::Lock lock(attachment.mutex());
    refused = attaching;
    if (!refused) attachment.take(lock, &target);
  }
  if (refused) return throwTypeError(isolate, "attaching");
  if (!args[0]->IsNumber()) {
    return throwTypeError(isolate, "address must be a number");
  }
  if (!args[1]->IsNumber()) {
    return throwTypeError(isolate, "size must be a number");
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const std::uint32_t offset = wrapToOffset(args[0]->NumberValue(context).FromJust());
  const std::int32_t count = toCount(args[1]->NumberValue(context).FromJust());
  if (count < 0) return throwSystemError(isolate, platform::kInvalidArgument);

  const std::uint64_t address = static_cast<std::uint64_t>(target.base[kMem1]) + offset;
  const std::size_t lengthBytes = static_cast<std::size_t>(count);

  v8::Local<v8::ArrayBuffer> result;
  if (!newUninitializedArrayBuffer(isolate, lengthBytes, &result)) {
    return throwSystemError(isolate, platform::kOutOfMemory);
  }
  // A size-0 read still goes to the platform, so that it fails as any read
  // does when nothing readable is attached.
  char emptyDestination;
  const platform::ErrorCode error =
      platform::readMemory(target.process.handle(), address,
                           lengthBytes == 0 ? &emptyDestination : result->Data(), lengthBytes);
  if (error != 0) return throwSystemError(isolate, error);
  args.GetReturnValue().Set(result);
}

void init(v8::Local<v8::Object> exports) {
  platform::keepAddonLoaded();
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Function> emptyFunction;
  // Else the engine is stopping the script that loads the add-on.
  if (!newEmptyFunction(isolate).ToLocal(&emptyFunction)) return;
  installFunction(exports, "attach", attach, emptyFunction);
  installFunction(exports, "detach", detach);
  installFunction(exports, "readProcessMemory", readProcessMemory, emptyFunction);
}

}  // namespace

// Context-aware: the host calls this once for every context that loads the
// add-on (each worker thread, each Electron renderer), all sharing the one
// attachment above.
NODE_MODULE_INIT() { init(exports); }
