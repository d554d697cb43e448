// The read path as quellor.cc writes it against V8's own interface: a
// FunctionCallbackInfo callback, the same argument checks and the same
// result (read_result.h).
#include <node.h>

#include <cstdint>

#include "binding/read_result.h"
#include "source.h"

namespace {

// The return value is never set, so the script gets undefined.
void trivial(const v8::FunctionCallbackInfo<v8::Value>&) {}

// The exception is only scheduled: C++ runs on after this call, so each caller returns at once.
void throwError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(
      v8::Exception::Error(v8::String::NewFromUtf8(isolate, message).ToLocalChecked()));
}

// read(offset, byteCount): a new ArrayBuffer with byteCount bytes of the
// source from offset on.
template <bench::Source source>
void read(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  // An argument that wasn't passed reads as undefined, so a call with too few ends here as well.
  if (!args[0]->IsNumber() || !args[1]->IsNumber()) {
    return throwError(isolate, "offset and byteCount must be numbers");
  }
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // Both values are known to be Numbers by now, so the conversion runs no script and FromJust has
  // a value to take.
  const double offset = args[0]->NumberValue(context).FromJust();
  const double byteCount = args[1]->NumberValue(context).FromJust();
  // NaN fails the comparisons and is thrown out by the negation. Fractions are cut off afterwards:
  // a byteCount of 2147483647.9 passes and becomes 2147483647.
  if (!(offset >= 0 && offset < 4294967296.0 && byteCount >= 0 && byteCount < 2147483648.0)) {
    return throwError(isolate, "out of range");
  }
  const std::size_t lengthBytes = static_cast<std::size_t>(byteCount);
  v8::Local<v8::ArrayBuffer> result;
  if (!newUninitializedArrayBuffer(isolate, lengthBytes, &result)) {
    return throwError(isolate, "out of memory");
  }
  // The result is returned only once copyInto reports every byte copied, so a short read never
  // hands the script a partly filled array.
  if (!bench::copyInto<source>(result->Data(), static_cast<std::uint32_t>(offset), lengthBytes)) {
    return throwError(isolate, "copy failed");
  }
  args.GetReturnValue().Set(result);
}

// useProcess(pid, baseAddress): what readProcess reads.
void useProcess(const v8::FunctionCallbackInfo<v8::Value>& args) {
  // The arguments are converted by the script's rules, not checked for type: the string "12" sets
  // PID 12. Call this before readProcess, which takes its PID and base address from these two
  // variables on each call.
  v8::Local<v8::Context> context = args.GetIsolate()->GetCurrentContext();
  bench::sourcePid = static_cast<pid_t>(args[0]->Int32Value(context).FromJust());
  bench::sourceBaseAddress = static_cast<std::uint64_t>(args[1]->NumberValue(context).FromJust());
}

// Relies on the isolate and context being entered, as they are during module initialization. A
// failed definition is ignored and leaves the name off exports.
void install(v8::Local<v8::Object> exports, const char* name, v8::FunctionCallback callback) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function =
      v8::FunctionTemplate::New(isolate, callback)->GetFunction(context).ToLocalChecked();
  exports
      ->CreateDataProperty(context, v8::String::NewFromUtf8(isolate, name).ToLocalChecked(),
                           function)
      .FromMaybe(false);
}

}  // namespace

NODE_MODULE_INIT() {
  // The block is a function-local static, built on first use; asking for it here moves that work
  // out of the first timed read.
  bench::memorySource();
  install(exports, "trivial", trivial);
  install(exports, "readMemory", read<bench::Source::kMemory>);
  install(exports, "readProcess", read<bench::Source::kProcess>);
  install(exports, "useProcess", useProcess);
}
