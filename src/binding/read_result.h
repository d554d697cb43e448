// The ArrayBuffer that a read returns, for the glue (quellor.cc) and for the
// benchmark that weighs the glue against Node-API (bench/napi), so that it
// measures this very form.
#ifndef QUELLOR_READ_RESULT_H_
#define QUELLOR_READ_RESULT_H_

#include <node.h>
#include <node_buffer.h>

#include <cstddef>

// The result, made before the read: an ArrayBuffer of lengthBytes left
// uninitialized, which the read then fills, made without a standard-library
// type crossing the engine's interface. Its memory comes from the engine
// instance's allocator, which its backing store keeps alive, so a result
// that a worker has transferred out outlives the worker; and it lies where
// an engine that keeps ArrayBuffer memory inside its sandbox (Electron's)
// requires, which memory from the C heap would not. False when it can't be
// had.
inline bool newUninitializedArrayBuffer(v8::Isolate* isolate, std::size_t lengthBytes,
                                        v8::Local<v8::ArrayBuffer>* buffer) {
#if V8_MAJOR_VERSION > 13 || (V8_MAJOR_VERSION == 13 && V8_MINOR_VERSION >= 6)
  return v8::ArrayBuffer::MaybeNew(isolate, lengthBytes,
                                   v8::BackingStoreInitializationMode::kUninitialized)
      .ToLocal(buffer);
#else
  // Before 13.6 the engine makes one only through a BackingStore, whose
  // std::unique_ptr would cross; Node's own Buffer makes one, at the cost of
  // a Uint8Array around it, which zeroing a small buffer undercuts.
  constexpr std::size_t kZeroedUpToBytes = 4096;
  if (lengthBytes <= kZeroedUpToBytes) {
    *buffer = v8::ArrayBuffer::New(isolate, lengthBytes);
    return true;
  }
  v8::Local<v8::Object> bytes;
  if (!node::Buffer::New(isolate, lengthBytes).ToLocal(&bytes)) return false;
  *buffer = bytes.As<v8::Uint8Array>()->Buffer();
  return true;
#endif
}

#endif  // QUELLOR_READ_RESULT_H_
