// Linux process services over /proc.
//
// A handle pins its process with a pidfd. Whatever is read by PID is checked
// against the pidfd afterwards, and the maps file, opened on the first
// listing of the regions, stays bound to the address space it was opened on:
// so once the process has exited every call through the handle fails, even
// when its PID has been given to a new process.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/maps_linux.h"
#include "platform/process.h"

namespace platform {

const ErrorCode kInvalidArgument = EINVAL;
const ErrorCode kOutOfMemory = ENOMEM;

namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct Process {
  pid_t pid;
  UniqueFd pidfd;
  UniqueFd maps;  // opened by the first listing, then kept; see boundFile
  UniqueFd mem;   // opened by the first readBoundMemory, then kept
};

// Handle values are never reused, so a closed handle stays invalid.
// Threads read through their handles while another opens and closes
// handles in a search: tableMutex guards the table itself and each entry's
// maps file, and is held only to look up, add or remove an entry or to set
// its maps file. An entry stays where it is until its handle is closed,
// which no call through that handle may overlap.
std::mutex tableMutex;
std::unordered_map<ProcessHandle, Process> openProcesses;
ProcessHandle lastHandle = kNullProcess;

Process* find(ProcessHandle handle) {
  const std::lock_guard<std::mutex> lock(tableMutex);
  const auto it = openProcesses.find(handle);
  return it == openProcesses.end() ? nullptr : &it->second;
}

std::string procPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A system call that a signal interrupted (EINTR) says nothing of the
// process it asked about, and the host's signals (a profiler's SIGPROF, the
// SIGCHLD of its own children) can land in any of them: makes the call again
// until none does. call returns -1 on failure, with errno set.
template <typename Call>
auto retryInterrupted(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// A pidfd turns readable when its process exits; nothing else means that.
bool hasExited(const Process& process) {
  pollfd entry{process.pidfd.get(), POLLIN, 0};
  const int ready = retryInterrupted([&] { return poll(&entry, 1, 0); });
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

// Reads an open /proc file whole, from its start (where a seq file
// regenerates its text). By offset, not by the file's position, which
// listings through one handle on several threads would share.
bool readWhole(int fd, std::string* content) {
  content->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = retryInterrupted([&] {
      return pread(fd, chunk, sizeof chunk, static_cast<off_t>(content->size()));
    });
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(chunk, static_cast<std::size_t>(n));
  }
}

// One of the process's /proc files (its maps, its mem), opened once for the
// handle and kept in *file: opened anew, the path could name another
// process once the PID is reused, while the file kept stays bound to the
// address space it was opened on. If it can't be opened, the negated
// error: ESRCH once the process has gone, else the open's. Two first uses
// on two threads may both open it; the first to set it wins.
int boundFile(Process* process, UniqueFd Process::*file, const char* entry) {
  {
    const std::lock_guard<std::mutex> lock(tableMutex);
    if ((process->*file).valid()) return (process->*file).get();
  }
  UniqueFd opened(
      open(procPath(process->pid, entry).c_str(), O_RDONLY | O_CLOEXEC));
  const ErrorCode openError = opened.valid() ? 0 : errno;
  // Alive after the open, so the file is this process's.
  if (hasExited(*process)) return -ESRCH;
  if (openError != 0) return -static_cast<int>(openError);
  const std::lock_guard<std::mutex> lock(tableMutex);
  if (!(process->*file).valid()) process->*file = std::move(opened);
  return (process->*file).get();
}

// Reads byteCount bytes at address, without the process check that
// readMemory and readRanges make after. process_vm_readv honours the
// emulator's own page protections (pread on /proc/PID/mem would read
// no-access pages), and may stop short of a large byte count: goes on until
// every byte is read or it makes no progress.
ErrorCode readRemote(pid_t pid, std::uint64_t address, void* destination,
                     std::size_t byteCount) {
  char* local = static_cast<char*>(destination);
  std::size_t done = 0;
  while (done < byteCount) {
    iovec localRange{local + done, byteCount - done};
    iovec remoteRange{reinterpret_cast<void*>(address + done), byteCount - done};
    const ssize_t n = retryInterrupted([&] {
      return process_vm_readv(pid, &localRange, 1, &remoteRange, 1, 0);
    });
    if (n < 0) return static_cast<ErrorCode>(errno);
    if (n == 0) return EFAULT;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void keepAddonLoaded() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&keepAddonLoaded), &self) == 0 ||
      self.dli_fname == nullptr) {
    return;
  }
  // A reference that marks the library never to be unmapped.
  dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool listProcesses(ProcessId* ids, std::size_t capacityIds,
                   std::size_t* listedIds) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  std::size_t listed = 0;
  while (listed < capacityIds) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (name[0] == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) {
      continue;
    }
    ids[listed++] = static_cast<ProcessId>(std::strtoul(name, nullptr, 10));
  }
  closedir(proc);
  *listedIds = listed;
  return true;
}

ProcessHandle openProcess(ProcessId id) {
  if (id == 0 || id > INT32_MAX) return kNullProcess;
  const pid_t pid = static_cast<pid_t>(id);
  Process process{pid, UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
                  UniqueFd(), UniqueFd()};
  if (!process.pidfd.valid()) return kNullProcess;

  // A one-byte read at address 0 meets the kernel's ptrace access check,
  // the same one every read will meet, and fails with EPERM where it
  // refuses, or ESRCH where there is no user address space (kernel threads,
  // zombies); EFAULT, from the unmapped first page, means both are there.
  char byte;
  iovec local{&byte, 1};
  iovec remote{nullptr, 1};
  const ssize_t probed = retryInterrupted(
      [&] { return process_vm_readv(pid, &local, 1, &remote, 1, 0); });
  if (probed < 0 && (errno == EPERM || errno == ESRCH)) {
    return kNullProcess;
  }

  // Alive now, so its PID still named this process when it was probed.
  if (hasExited(process)) return kNullProcess;

  const std::lock_guard<std::mutex> lock(tableMutex);
  const ProcessHandle handle = ++lastHandle;
  openProcesses.emplace(handle, std::move(process));
  return handle;
}

void closeProcess(ProcessHandle handle) {
  const std::lock_guard<std::mutex> lock(tableMutex);
  openProcesses.erase(handle);
}

std::size_t executablePath(ProcessHandle handle, char* buffer,
                           std::size_t capacityBytes) {
  const Process* process = find(handle);
  if (process == nullptr || capacityBytes < 2) return 0;
  const ssize_t length = readlink(procPath(process->pid, "exe").c_str(),
                                  buffer, capacityBytes - 1);
  if (length <= 0 || hasExited(*process)) return 0;
  buffer[length] = '\0';
  return static_cast<std::size_t>(length);
}

void listRegions(ProcessHandle handle, std::vector<Region>* regions) {
  regions->clear();
  Process* process = find(handle);
  if (process == nullptr) return;
  const int maps = boundFile(process, &Process::maps, "maps");
  std::string content;
  // Once the process has gone, its maps file reads empty.
  if (maps < 0 || !readWhole(maps, &content) ||
      !maps::parseMaps(content, regions)) {
    regions->clear();
  }
}

ErrorCode readMemory(ProcessHandle handle, std::uint64_t address,
                     void* destination, std::size_t byteCount) {
  const Process* process = find(handle);
  if (process == nullptr) return EBADF;
  const ErrorCode error = readRemote(process->pid, address, destination, byteCount);
  if (error != 0) return error;
  // Alive after the read, so the PID still named this process during it.
  if (hasExited(*process)) return ESRCH;
  return 0;
}

ErrorCode readBoundMemory(ProcessHandle handle, std::uint64_t address,
                          void* destination, std::size_t byteCount) {
  Process* process = find(handle);
  if (process == nullptr) return EBADF;
  const int mem = boundFile(process, &Process::mem, "mem");
  if (mem < 0) return static_cast<ErrorCode>(-mem);
  char* local = static_cast<char*>(destination);
  for (std::size_t done = 0; done < byteCount;) {
    const ssize_t n = retryInterrupted([&] {
      return pread(mem, local + done, byteCount - done,
                   static_cast<off_t>(address + done));
    });
    // The kernel answers EIO for an address it can't read, as
    // process_vm_readv answers EFAULT; and reads nothing once the address
    // space is gone.
    if (n < 0) return errno == EIO ? EFAULT : static_cast<ErrorCode>(errno);
    if (n == 0) return ESRCH;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::size_t readRanges(ProcessHandle handle, const ReadRange* ranges,
                       std::size_t count, ErrorCode* errors) {
  const Process* process = find(handle);
  if (process == nullptr) {
    std::fill(errors, errors + count, static_cast<ErrorCode>(EBADF));
    return count;
  }
  // A failure that says nothing of one range (the process gone, access
  // refused) fails every range not read yet.
  ErrorCode whole = 0;
  for (std::size_t next = 0; next < count && whole == 0;) {
    iovec local[IOV_MAX];
    iovec remote[IOV_MAX];
    const std::size_t chunk = std::min<std::size_t>(count - next, IOV_MAX);
    for (std::size_t i = 0; i < chunk; ++i) {
      const ReadRange& range = ranges[next + i];
      local[i] = {range.destination, range.byteCount};
      remote[i] = {reinterpret_cast<void*>(range.address), range.byteCount};
    }
    const ssize_t n = retryInterrupted([&] {
      return process_vm_readv(process->pid, local, chunk, remote, chunk, 0);
    });
    if (n < 0 && errno != EFAULT) {
      whole = static_cast<ErrorCode>(errno);
      break;
    }
    std::size_t doneBytes = n < 0 ? 0 : static_cast<std::size_t>(n);
    // The kernel stops at the first byte it can't read, or short of a large
    // total: the ranges wholly before that point are read; the one it lies
    // in is read again alone, from there, to tell which it was; then the
    // rest goes on in a new call.
    std::size_t i = 0;
    for (; i < chunk && ranges[next + i].byteCount <= doneBytes; ++i) {
      errors[next + i] = 0;
      doneBytes -= ranges[next + i].byteCount;
    }
    if (i < chunk) {
      const ReadRange& range = ranges[next + i];
      errors[next + i] = readRemote(process->pid, range.address + doneBytes,
                                    static_cast<char*>(range.destination) + doneBytes,
                                    range.byteCount - doneBytes);
      if (errors[next + i] != 0 && errors[next + i] != EFAULT) {
        whole = errors[next + i];
        break;
      }
      ++i;
    }
    next += i;
  }
  // Alive after the reads, so the PID still named this process during them.
  if (whole == 0 && hasExited(*process)) whole = ESRCH;
  if (whole != 0) {
    std::fill(errors, errors + count, whole);
    return count;
  }
  return static_cast<std::size_t>(
      std::count_if(errors, errors + count, [](ErrorCode e) { return e != 0; }));
}

std::string errorText(ErrorCode code) {
  const char* text = strerrordesc_np(static_cast<int>(code));
  if (text == nullptr) return "Unknown error " + std::to_string(code);
  return text;
}

const char* errorName(ErrorCode code) {
  return strerrorname_np(static_cast<int>(code));
}

}  // namespace platform
