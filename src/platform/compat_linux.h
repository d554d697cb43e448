// What the Linux platform files use that the headers of older systems lack:
// the prebuilts are built against Debian 11's glibc 2.31 and Linux 5.10
// headers, so that they load wherever each Node.js line's own binaries run.
#ifndef QUELLOR_PLATFORM_COMPAT_LINUX_H_
#define QUELLOR_PLATFORM_COMPAT_LINUX_H_

#include <sys/mman.h>
#include <sys/syscall.h>

// Linux 5.3; where the kernel is older the call fails with ENOSYS, as a
// failed pidfd_open does.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// Linux 5.14; an older kernel refuses the advice with EINVAL, and the copy
// runs as it would have without it.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

#endif  // QUELLOR_PLATFORM_COMPAT_LINUX_H_
