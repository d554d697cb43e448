// Linux process services over /proc.
//
// A handle pins its process with a pidfd. Whatever is read by PID is checked
// against the pidfd afterwards, and the maps file, opened on the first
// listing of the regions, stays bound to the address space it was opened on:
// so once the process has exited every call through the handle fails, even
// when its PID has been given to a new process.
//
// Where the handle maps the guest memory's object (object_mapping_linux.cc),
// reads inside its views are copies, each after one poll of the pidfd and
// of the watch that tells the object has been let go (and, now and then, a
// look at the process's maps that confirms its views).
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
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/compat_linux.h"
#include "platform/maps_linux.h"
#include "platform/object_mapping_linux.h"
#include "platform/process.h"

namespace platform {

const ErrorCode kInvalidArgument = EINVAL;
const bool kRegionsNameObjects = true;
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
  // The kernel refuses our system call reads (Yama's ptrace rules).
  bool systemCallsRefused;
  // Set once, by mapViews, before any read through the handle.
  bool wayChosen;
  std::unique_ptr<mapping::ObjectMapping> mapping;
  std::string notMappedReason;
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

// What one poll tells of the process and of its object, once mapped.
struct TargetState {
  bool exited;
  bool released;
};

// The handle's mapping, or none in a forked child, which reads by system
// call and leaves its parent's mapping alone.
const mapping::ObjectMapping* usableMapping(const Process& process) {
  const mapping::ObjectMapping* mapped = process.mapping.get();
  return mapped != nullptr && mapped->ownedHere() ? mapped : nullptr;
}

TargetState checkTarget(const Process& process) {
  if (process.mapping == nullptr) return {hasExited(process), false};
  const mapping::ObjectMapping::State state = process.mapping->check();
  return {state.exited, state.released};
}

// One of the process's /proc files (its maps), opened once for the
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
  UniqueFd opened(open(procPath(process->pid, entry).c_str(), O_RDONLY | O_CLOEXEC));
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
ErrorCode readRemote(pid_t pid, std::uint64_t address, void* destination, std::size_t byteCount) {
  char* local = static_cast<char*>(destination);
  std::size_t done = 0;
  while (done < byteCount) {
    iovec localRange{local + done, byteCount - done};
    iovec remoteRange{reinterpret_cast<void*>(address + done), byteCount - done};
    const ssize_t n =
        retryInterrupted([&] { return process_vm_readv(pid, &localRange, 1, &remoteRange, 1, 0); });
    if (n < 0) return static_cast<ErrorCode>(errno);
    if (n == 0) return EFAULT;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void keepAddonLoaded() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void*>(&keepAddonLoaded), &self) == 0 || self.dli_fname == nullptr) {
    return;
  }
  // A reference that marks the library never to be unmapped.
  dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool listProcesses(ProcessId* ids, std::size_t capacityIds, std::size_t* listedIds) {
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
  Process process{pid,          UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))),
                  UniqueFd(),   false,
                  false,        nullptr,
                  std::string()};
  if (!process.pidfd.valid()) return kNullProcess;

  // A one-byte read at address 0 meets the kernel's ptrace access check,
  // the same one every read will meet, and fails with EPERM where it
  // refuses, or ESRCH where there is no user address space (kernel threads,
  // zombies); EFAULT, from the unmapped first page, means both are there.
  char byte;
  iovec local{&byte, 1};
  iovec remote{nullptr, 1};
  const ssize_t probed =
      retryInterrupted([&] { return process_vm_readv(pid, &local, 1, &remote, 1, 0); });
  if (probed < 0 && errno == ESRCH) return kNullProcess;
  if (probed < 0 && errno == EPERM) {
    // Refused by Yama, yet its descriptors (and so its guest memory object)
    // may be ours to open: that needs only the ptrace read check.
    if (access(procPath(pid, "fd").c_str(), R_OK | X_OK) != 0) return kNullProcess;
    process.systemCallsRefused = true;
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

std::size_t executablePath(ProcessHandle handle, char* buffer, std::size_t capacityBytes) {
  const Process* process = find(handle);
  if (process == nullptr || capacityBytes < 2) return 0;
  const ssize_t length = readlink(procPath(process->pid, "exe").c_str(), buffer, capacityBytes - 1);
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
  if (maps < 0 || !maps::readWhole(maps, &content) || !maps::parseMaps(content, regions)) {
    regions->clear();
  }
}

bool mapsWritableObjectNamed(ProcessHandle handle, std::string_view namePrefix) {
  Process* process = find(handle);
  if (process == nullptr) return false;
  const int maps = boundFile(process, &Process::maps, "maps");
  std::string content;
  return maps >= 0 && maps::readWhole(maps, &content) &&
         maps::mapsWritableObjectNamed(content, namePrefix);
}

ErrorCode readMemory(ProcessHandle handle, std::uint64_t address, void* destination,
                     std::size_t byteCount) {
  const Process* process = find(handle);
  if (process == nullptr) return EBADF;
  const mapping::ObjectMapping* mapped = usableMapping(*process);
  if (const mapping::Window* window =
          mapped != nullptr ? mapped->windowHolding(address, byteCount) : nullptr) {
    // Checked before the copy, which then never touches the pages of an
    // object the check saw shrink.
    const TargetState state = checkTarget(*process);
    if (state.exited) return ESRCH;
    // The emulator's views of it are gone: so are its bytes.
    if (state.released) return byteCount == 0 ? 0 : EFAULT;
    if (mapped->stood(*window) && mapped->copy(*window, address, destination, byteCount)) return 0;
    // The object shrank: read what the process has there.
  }
  const ErrorCode error = readRemote(process->pid, address, destination, byteCount);
  if (error != 0) return error;
  // Alive after the read, so the PID still named this process during it.
  if (hasExited(*process)) return ESRCH;
  return 0;
}

std::size_t readRanges(ProcessHandle handle, const ReadRange* ranges, std::size_t count,
                       ErrorCode* errors) {
  const Process* process = find(handle);
  if (process == nullptr) {
    std::fill(errors, errors + count, static_cast<ErrorCode>(EBADF));
    return count;
  }
  const mapping::ObjectMapping* mapped = usableMapping(*process);
  // A failure that says nothing of one range (the process gone, access
  // refused) fails every range not read yet.
  ErrorCode whole = 0;
  // The mapping's check comes first, as for one read; the process is
  // checked after the reads made by system call.
  bool released = false;
  if (mapped != nullptr) {
    const TargetState state = checkTarget(*process);
    if (state.exited) whole = ESRCH;
    released = state.released;
  }
  bool readBySystemCall = false;
  for (std::size_t next = 0; next < count && whole == 0;) {
    // The ranges a mapping holds are copied as they come; the others, up to
    // IOV_MAX of them, go in one system call: which[] holds their indexes.
    iovec local[IOV_MAX];
    iovec remote[IOV_MAX];
    std::size_t which[IOV_MAX];
    std::size_t chunk = 0;
    for (; next < count && chunk < IOV_MAX; ++next) {
      const ReadRange& range = ranges[next];
      if (const mapping::Window* window =
              mapped != nullptr ? mapped->windowHolding(range.address, range.byteCount) : nullptr) {
        if (released) {
          errors[next] = range.byteCount == 0 ? 0 : EFAULT;
          continue;
        }
        if (mapped->copy(*window, range.address, range.destination, range.byteCount)) {
          errors[next] = 0;
          continue;
        }
        // The object shrank under the copy: read what the process has there.
      }
      which[chunk] = next;
      local[chunk] = {range.destination, range.byteCount};
      remote[chunk] = {reinterpret_cast<void*>(range.address), range.byteCount};
      ++chunk;
    }
    if (chunk == 0) break;
    readBySystemCall = true;
    const ssize_t n = retryInterrupted(
        [&] { return process_vm_readv(process->pid, local, chunk, remote, chunk, 0); });
    if (n < 0 && errno != EFAULT) {
      whole = static_cast<ErrorCode>(errno);
      break;
    }
    std::size_t doneBytes = n < 0 ? 0 : static_cast<std::size_t>(n);
    // The kernel stops at the first byte it can't read, or short of a large
    // total: the ranges wholly before that point are read; the one it lies
    // in is read again alone, from there, to tell which it was; then the
    // rest goes on from the range after it.
    std::size_t i = 0;
    for (; i < chunk && ranges[which[i]].byteCount <= doneBytes; ++i) {
      errors[which[i]] = 0;
      doneBytes -= ranges[which[i]].byteCount;
    }
    if (i < chunk) {
      const ReadRange& range = ranges[which[i]];
      errors[which[i]] = readRemote(process->pid, range.address + doneBytes,
                                    static_cast<char*>(range.destination) + doneBytes,
                                    range.byteCount - doneBytes);
      if (errors[which[i]] != 0 && errors[which[i]] != EFAULT) {
        whole = errors[which[i]];
        break;
      }
      if (i + 1 < chunk) next = which[i + 1];
    }
  }
  // Alive after the reads, so the PID still named this process during them.
  if (whole == 0 && (mapped == nullptr || readBySystemCall) && hasExited(*process)) whole = ESRCH;
  if (whole != 0) {
    std::fill(errors, errors + count, whole);
    return count;
  }
  return static_cast<std::size_t>(
      std::count_if(errors, errors + count, [](ErrorCode e) { return e != 0; }));
}

ErrorCode lookAtMapped(ProcessHandle handle, std::uint64_t address, std::size_t byteCount,
                       MappedLook look, void* context, bool* looked) {
  *looked = false;
  const Process* process = find(handle);
  if (process == nullptr) return EBADF;
  const mapping::ObjectMapping* mapped = usableMapping(*process);
  const mapping::Window* window =
      mapped != nullptr ? mapped->windowHolding(address, byteCount) : nullptr;
  if (window == nullptr) return 0;
  *looked = true;
  // Checked before too: a look may take long, and an object already let go
  // is not looked at.
  const TargetState before = checkTarget(*process);
  if (before.exited) return ESRCH;
  if (before.released || !mapped->stood(*window)) return EFAULT;
  mapping::ObjectMapping::guardFaults();
  look(window->local + (address - window->remoteBase), byteCount, context);
  const bool stood = mapped->stood(*window);
  const TargetState after = checkTarget(*process);
  if (after.exited) return ESRCH;
  if (after.released || !stood) return EFAULT;
  return 0;
}

ReadWay mapViews(ProcessHandle handle, const Region* views, std::size_t count) {
  Process* process = find(handle);
  if (process == nullptr) return {false, false, errorText(EBADF)};
  if (!process->wayChosen) {
    process->wayChosen = true;
    std::string reason;
    mapping::ObjectMapping* made =
        mapping::ObjectMapping::create(process->pid, process->pidfd.get(), views, count, &reason);
    // Alive after the open, so the descriptor was this process's.
    if (made != nullptr && hasExited(*process)) {
      delete made;
      made = nullptr;
      reason = errorText(ESRCH);
    }
    process->mapping.reset(made);
    process->notMappedReason = reason;
  }
  return readWay(handle);
}

ReadWay readWay(ProcessHandle handle) {
  const Process* process = find(handle);
  if (process == nullptr) return {false, false, errorText(EBADF)};
  const bool mapped = process->mapping != nullptr;
  if (mapped) return {true, true, ""};
  std::string reason =
      process->wayChosen ? process->notMappedReason : "no guest memory view was mapped";
  if (process->systemCallsRefused) {
    reason += "; and the kernel's ptrace rules refuse reading the emulator by system call";
  }
  return {false, !process->systemCallsRefused, reason};
}

}  // namespace platform
