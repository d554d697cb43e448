// The script binding: attach, detach and readProcessMemory, and the one
// attachment to the emulator that they share.
#include <node.h>

#include <cstdint>
#include <memory>
#include <string>

#include "emulator_discovery.h"
#include "platform/process.h"

namespace {

// The attachment, one per host process. targetProcess holds an open handle,
// the null handle or a search failure code; guestMemoryBase an address or a
// failure code. Both are failures when negative.
bool attaching = false;
std::int64_t targetProcess = platform::kNullProcess;
std::int64_t guestMemoryBase = 0;

v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

void throwTypeError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::TypeError(newString(isolate, message)));
}

// An Error with the system's message, its error number as `errno` and, where
// the platform has one, its symbolic name as `code`.
void throwSystemError(v8::Isolate* isolate, platform::ErrorCode code) {
  const std::string text = platform::errorText(code);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Exception::Error always makes an object.
  v8::Local<v8::Object> error =
      v8::Exception::Error(newString(isolate, text.c_str())).As<v8::Object>();
  error->Set(context, newString(isolate, "errno"), v8::Number::New(isolate, code))
      .FromMaybe(false);
  if (const char* name = platform::errorName(code)) {
    error->Set(context, newString(isolate, "code"), newString(isolate, name))
        .FromMaybe(false);
  }
  isolate->ThrowException(error);
}

void attach(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  if (args[0]->IsBoolean()) attaching = args[0]->BooleanValue(isolate);
  if (attaching) return;

  attaching = true;
  if (targetProcess > 0) platform::closeProcess(targetProcess);
  targetProcess = findEmulatorProcess();
  if (targetProcess >= 0) {
    guestMemoryBase = findGuestMemory(targetProcess);
    if (guestMemoryBase >= 0) attaching = false;
  }
  args.GetReturnValue().Set(attaching);
}

void detach(const v8::FunctionCallbackInfo<v8::Value>&) {}

// Truncates toward zero and keeps the low 32 bits. NaN, the infinities and
// numbers beyond the signed 64-bit range give offset 0.
std::uint32_t toOffset(double number) {
  constexpr double kInt64Limit = 9223372036854775808.0;  // 2^63
  if (!(number >= -kInt64Limit && number < kInt64Limit)) return 0;
  const std::int64_t whole = static_cast<std::int64_t>(number);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

// Truncates toward zero. NaN, the infinities and numbers beyond the signed
// 32-bit range give INT32_MIN, a negative count.
std::int32_t toCount(double number) {
  if (!(number > -2147483649.0 && number < 2147483648.0)) return INT32_MIN;
  return static_cast<std::int32_t>(number);
}

struct EngineMemory {
  v8::ArrayBuffer::Allocator* allocator;
  std::size_t length;
  void operator()(void* data) const { allocator->Free(data, length); }
};

void readProcessMemory(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  if (attaching) return throwTypeError(isolate, "attaching");
  if (!args[0]->IsNumber()) {
    return throwTypeError(isolate, "address must be a number");
  }
  if (!args[1]->IsNumber()) {
    return throwTypeError(isolate, "size must be a number");
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const std::uint32_t offset =
      toOffset(args[0]->NumberValue(context).FromJust());
  const std::int32_t count = toCount(args[1]->NumberValue(context).FromJust());
  if (count < 0) return throwSystemError(isolate, platform::kInvalidArgument);

  const std::uint64_t address =
      static_cast<std::uint64_t>(guestMemoryBase) + offset;
  const std::size_t length = static_cast<std::size_t>(count);

  // Read straight into memory from the engine's own allocator, which then
  // backs the result; no ArrayBuffer exists unless the read succeeded.
  v8::ArrayBuffer::Allocator* allocator = isolate->GetArrayBufferAllocator();
  std::unique_ptr<void, EngineMemory> data(
      length == 0 ? nullptr : allocator->AllocateUninitialized(length),
      EngineMemory{allocator, length});
  if (length != 0 && data == nullptr) {
    return throwSystemError(isolate, platform::kOutOfMemory);
  }
  char emptyDestination;
  const platform::ErrorCode error = platform::readMemory(
      targetProcess, address, length == 0 ? &emptyDestination : data.get(),
      length);
  if (error != 0) return throwSystemError(isolate, error);

  if (length == 0) {
    args.GetReturnValue().Set(v8::ArrayBuffer::New(isolate, 0));
    return;
  }
  std::unique_ptr<v8::BackingStore> store = v8::ArrayBuffer::NewBackingStore(
      data.get(), length,
      [](void* memory, std::size_t size, void* owner) {
        static_cast<v8::ArrayBuffer::Allocator*>(owner)->Free(memory, size);
      },
      allocator);
  data.release();
  args.GetReturnValue().Set(v8::ArrayBuffer::New(isolate, std::move(store)));
}

void installFunction(v8::Local<v8::Object> exports, const char* name,
                     v8::FunctionCallback callback) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function =
      v8::FunctionTemplate::New(isolate, callback)
          ->GetFunction(context)
          .ToLocalChecked();
  v8::Local<v8::String> key = newString(isolate, name);
  function->SetName(key);
  exports->Set(context, key, function).FromMaybe(false);
}

void init(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
  installFunction(exports, "attach", attach);
  installFunction(exports, "detach", detach);
  installFunction(exports, "readProcessMemory", readProcessMemory);
}

}  // namespace

NODE_MODULE(quellor, init)
