// The same read path written against Node-API, with each way it offers to
// make the result: napi_create_arraybuffer (zero-filled),
// napi_create_buffer (uninitialized; its ArrayBuffer is returned) and
// napi_create_external_arraybuffer over malloc'd memory.
#define NAPI_VERSION 8
#include <node_api.h>

#include <cstdint>
#include <cstdlib>

#include "source.h"

namespace {

// Passed as a template argument, so each exported reader is compiled with a single way of
// allocating and no choice between them is made during a timed call.
enum class Allocation { kArrayBuffer, kBuffer, kExternal };

// A null napi_value reaches the script as undefined; with no arguments read, what remains is the
// cost of the call itself.
napi_value trivial(napi_env, napi_callback_info) { return nullptr; }

// On false, *number may be unwritten, so read tests both results before it uses either value.
bool numberArgument(napi_env env, napi_value value, double* number) {
  napi_valuetype type;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_number &&
         napi_get_value_double(env, value, number) == napi_ok;
}

// On true, *data points to lengthBytes writable bytes that belong to *result; on false neither may
// be used.
template <Allocation allocation>
bool allocate(napi_env env, std::size_t lengthBytes, void** data, napi_value* result) {
  if constexpr (allocation == Allocation::kArrayBuffer) {
    return napi_create_arraybuffer(env, lengthBytes, data, result) == napi_ok;
  } else if constexpr (allocation == Allocation::kBuffer) {
    napi_value buffer;
    // A Buffer is a Uint8Array, so the typed array query can hand back the ArrayBuffer beneath it.
    return napi_create_buffer(env, lengthBytes, data, &buffer) == napi_ok &&
           napi_get_typedarray_info(env, buffer, nullptr, nullptr, nullptr, result, nullptr) ==
               napi_ok;
  } else {
    *data = std::malloc(lengthBytes == 0 ? 1 : lengthBytes);
    // malloc(0) may return null, so an empty read asks for 1 byte and null here means only that
    // memory ran out.
    if (*data == nullptr) return false;
    // Once this succeeds the ArrayBuffer owns the block, and the finalizer frees it after the
    // collector drops the array.
    const napi_status status = napi_create_external_arraybuffer(
        env, *data, lengthBytes, [](napi_env, void* memory, void*) { std::free(memory); }, nullptr,
        result);
    // No ArrayBuffer took the block over, so it is released here.
    if (status != napi_ok) std::free(*data);
    return status == napi_ok;
  }
}

// read(offset, byteCount): a new ArrayBuffer with byteCount bytes of the
// source from offset on.
template <Allocation allocation, bench::Source source>
napi_value read(napi_env env, napi_callback_info info) {
  // On input this is the room in argv. Node-API fills the places of missing arguments with
  // undefined, which numberArgument then turns down.
  std::size_t argc = 2;
  napi_value argv[2];
  double offset;
  double byteCount;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok ||
      !numberArgument(env, argv[0], &offset) || !numberArgument(env, argv[1], &byteCount)) {
    napi_throw_error(env, nullptr, "offset and byteCount must be numbers");
    return nullptr;
  }
  // Written as a negated conjunction so that NaN, which fails each comparison, is refused too. The
  // bounds keep the casts below in range: 4294967295.5 passes and becomes offset 4294967295.
  if (!(offset >= 0 && offset < 4294967296.0 && byteCount >= 0 && byteCount < 2147483648.0)) {
    napi_throw_error(env, nullptr, "out of range");
    return nullptr;
  }
  const std::size_t lengthBytes = static_cast<std::size_t>(byteCount);
  void* data;
  napi_value result;
  if (!allocate<allocation>(env, lengthBytes, &data, &result)) {
    napi_throw_error(env, nullptr, "out of memory");
    return nullptr;
  }
  // The array exists before the copy is tried; on failure it is dropped unreturned. For kMemory,
  // offset 33554432 with 0 bytes succeeds, with 1 byte it fails.
  if (!bench::copyInto<source>(data, static_cast<std::uint32_t>(offset), lengthBytes)) {
    napi_throw_error(env, nullptr, "copy failed");
    return nullptr;
  }
  return result;
}

// Sets the target that later readProcess calls of all three kinds share. Both values are stored
// only if both arguments are numbers; otherwise the earlier target stays and nothing is thrown.
napi_value useProcess(napi_env env, napi_callback_info info) {
  std::size_t argc = 2;
  napi_value argv[2];
  std::int32_t pid = 0;
  double baseAddress = 0;
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) == napi_ok &&
      napi_get_value_int32(env, argv[0], &pid) == napi_ok &&
      napi_get_value_double(env, argv[1], &baseAddress) == napi_ok) {
    bench::sourcePid = pid;
    bench::sourceBaseAddress = static_cast<std::uint64_t>(baseAddress);
  }
  return nullptr;
}

void install(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function) == napi_ok) {
    napi_set_named_property(env, exports, name, function);
  }
}

}  // namespace

NAPI_MODULE_INIT() {
  // Builds the block while the module loads, so the first readMemory call doesn't pay for it.
  bench::memorySource();
  install(env, exports, "trivial", trivial);
  install(env, exports, "readMemory", read<Allocation::kArrayBuffer, bench::Source::kMemory>);
  install(env, exports, "readProcess", read<Allocation::kArrayBuffer, bench::Source::kProcess>);
  install(env, exports, "bufferReadMemory", read<Allocation::kBuffer, bench::Source::kMemory>);
  install(env, exports, "bufferReadProcess", read<Allocation::kBuffer, bench::Source::kProcess>);
  install(env, exports, "externalReadMemory", read<Allocation::kExternal, bench::Source::kMemory>);
  install(env, exports, "externalReadProcess",
          read<Allocation::kExternal, bench::Source::kProcess>);
  install(env, exports, "useProcess", useProcess);
  return exports;
}
