// Small V8 helpers for the add-ons' glue files: quellor.cc, and tracker.cc
// with scan.cc. Arguments are read and values defined here, once.
#ifndef QUELLOR_GLUE_H_
#define QUELLOR_GLUE_H_

#include <node.h>

#include <cstddef>
#include <cstdint>

inline v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

inline void throwTypeError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::TypeError(newString(isolate, message)));
}

// A script function with an empty body, made in the current context, or
// empty when the engine is stopping this thread's script. See
// yieldToEngine.
inline v8::MaybeLocal<v8::Function> newEmptyFunction(v8::Isolate* isolate) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> function;
  if (!v8::Script::Compile(context, newString(isolate, "(function () {})")).ToLocal(&script) ||
      !script->Run(context).ToLocal(&function)) {
    return {};
  }
  return function.As<v8::Function>();
}

// Lets the engine act on what other threads have asked of this one (that a
// worker stop, at process.exit() or worker.terminate()), by
// calling the empty function that installFunction gave the callback as its
// data. The engine acts on such requests where a script function begins
// and, in a loop, only after many passes: a worker's loop that does nothing
// but call a native function would go on for thousands of passes after its
// engine was told to stop, and with 32 MiB reads of several milliseconds
// each hold process.exit() for a minute. False when the engine has begun
// to stop the script, or the stack is too deep for even that call: an
// exception is then pending, and the callback returns at once, making no
// other engine call, so that nothing replaces or delays the stop.
inline bool yieldToEngine(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  v8::Local<v8::Value> ignored;
  return args.Data()
      .As<v8::Function>()
      ->Call(isolate->GetCurrentContext(), v8::Undefined(isolate), 0, nullptr)
      .ToLocal(&ignored);
}

// Installs a function whose callback may call yieldToEngine: its data is
// emptyFunction (from newEmptyFunction).
inline void installFunction(v8::Local<v8::Object> exports, const char* name,
                            v8::FunctionCallback callback,
                            v8::Local<v8::Value> emptyFunction = {}) {
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Function> function = v8::FunctionTemplate::New(isolate, callback, emptyFunction)
                                         ->GetFunction(context)
                                         .ToLocalChecked();
  v8::Local<v8::String> key = newString(isolate, name);
  function->SetName(key);
  // Defined, not set: Set would run a setter a script has put on
  // Object.prototype for the name, and leave the export out.
  exports->CreateDataProperty(context, key, function).FromMaybe(false);
}

// Defines key on object as a data property: Set would run a setter a script
// has put on Object.prototype for the name, and leave the value out.
inline void defineValue(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key,
                        v8::Local<v8::Value> value) {
  object->CreateDataProperty(isolate->GetCurrentContext(), newString(isolate, key), value)
      .FromMaybe(false);
}

inline void defineNumber(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key,
                         double value) {
  defineValue(isolate, object, key, v8::Number::New(isolate, value));
}

// A name the script knows a native code by.
struct NamedCode {
  const char* name;
  std::uint32_t code;
};

// Defines key on object as an object of names to codes, so that the script
// reads the codes where they are numbered instead of copying them.
template <std::size_t kCount>
void defineCodes(v8::Isolate* isolate, v8::Local<v8::Object> object, const char* key,
                 const NamedCode (&codes)[kCount]) {
  v8::Local<v8::Object> table = v8::Object::New(isolate);
  for (const NamedCode& entry : codes) defineNumber(isolate, table, entry.name, entry.code);
  defineValue(isolate, object, key, table);
}

// The bytes of an ArrayBuffer, or of an ArrayBufferView's part of one.
struct Bytes {
  std::uint8_t* data;
  std::size_t lengthBytes;
};

// False when value is neither: callers check the view's kind first where
// they need one.
inline bool bytesOf(v8::Local<v8::Value> value, Bytes* bytes) {
  if (value->IsArrayBufferView()) {
    v8::Local<v8::ArrayBufferView> view = value.As<v8::ArrayBufferView>();
    // Buffer() moves a small typed array's bytes out of the engine's heap,
    // once: they don't move after that.
    bytes->data = static_cast<std::uint8_t*>(view->Buffer()->Data()) + view->ByteOffset();
    bytes->lengthBytes = view->ByteLength();
    return true;
  }
  if (value->IsArrayBuffer()) {
    v8::Local<v8::ArrayBuffer> buffer = value.As<v8::ArrayBuffer>();
    bytes->data = static_cast<std::uint8_t*>(buffer->Data());
    bytes->lengthBytes = buffer->ByteLength();
    return true;
  }
  return false;
}

#endif  // QUELLOR_GLUE_H_
