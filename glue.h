// Small V8 helpers for the add-on's two glue files, quellor.cc and
// tracker.cc.
#ifndef QUELLOR_GLUE_H_
#define QUELLOR_GLUE_H_

#include <node.h>

inline v8::Local<v8::String> newString(v8::Isolate* isolate, const char* text) {
  return v8::String::NewFromUtf8(isolate, text).ToLocalChecked();
}

inline void throwTypeError(v8::Isolate* isolate, const char* message) {
  isolate->ThrowException(v8::Exception::TypeError(newString(isolate, message)));
}

inline void installFunction(v8::Local<v8::Object> exports, const char* name,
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
  // Defined, not set: Set would run a setter a script has put on
  // Object.prototype for the name, and leave the export out.
  exports->CreateDataProperty(context, key, function).FromMaybe(false);
}

#endif  // QUELLOR_GLUE_H_
