// The system's texts for error codes. glibc 2.32 brought strerrordesc_np and
// strerrorname_np; the prebuilts also load on older ones (glibc 2.28), so
// they are weak references, and where the running glibc lacks them the
// message comes from strerror_r and the name from the codes reads meet.
#include <string.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/process.h"

#if !__GLIBC_PREREQ(2, 32)
extern "C" const char* strerrordesc_np(int code) noexcept;
extern "C" const char* strerrorname_np(int code) noexcept;
#endif
#pragma weak strerrordesc_np
#pragma weak strerrorname_np

namespace platform {

namespace {

// The message, or nullptr for a code the system doesn't know.
const char* description(int code) {
  if (strerrordesc_np != nullptr) return strerrordesc_np(code);
  // GNU strerror_r gives a known code's own text and writes only an unknown
  // one's into the buffer.
  char unknown[64];
  const char* text = strerror_r(code, unknown, sizeof unknown);
  return text == unknown ? nullptr : text;
}

}  // namespace

std::string errorText(ErrorCode code) {
  const char* text = description(static_cast<int>(code));
  if (text == nullptr) return "Unknown error " + std::to_string(code);
  return text;
}

const char* errorName(ErrorCode code) {
  if (strerrorname_np != nullptr) return strerrorname_np(static_cast<int>(code));
  switch (code) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EBUSY: return "EBUSY";
    case EINVAL: return "EINVAL";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ENOSYS: return "ENOSYS";
    case EOVERFLOW: return "EOVERFLOW";
    default: return nullptr;
  }
}

}  // namespace platform

#ifdef QUELLOR_LIBSTDCXX_LACKS_BAD_ARRAY_NEW_LENGTH
// A build whose C++ headers are GCC 11's or newer but whose libstdc++ is
// older (the Node.js 26 prebuilts, tools/prebuild.js) needs this thrower,
// which the headers' allocators call and the library lacks. The add-on is
// built without exceptions, where libstdc++'s own throwers end the process
// too; hidden, it serves this add-on alone.
namespace std {
__attribute__((visibility("hidden"))) void __throw_bad_array_new_length() { std::abort(); }
}  // namespace std
#endif
