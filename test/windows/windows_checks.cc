// The Windows process search and read, run for real: the unchanged search
// and Windows platform layer against the Windows build of the stand-in.
//
// Usage: windows_checks.exe STANDIN_EXE LONG_PATH_STANDIN_EXE
// Prints one line per failed check and a closing count; exits non-zero when
// any check fails, and on any crash. Other uses, for the tests that run in
// node.exe:
//   windows_checks.exe --idle             an idle process; sleeps until killed
//   windows_checks.exe --handle-count PID the handles PID holds
//   windows_checks.exe --emulators        "PID PATH" of each running process
//                                         whose path names the emulator, by
//                                         the search's own rule
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "search/emulator_discovery.h"

namespace {

// Where the stand-in places its view (standin.cc): the usual layouts and
// the one above 4 GiB.
constexpr std::int64_t kViewBase = 0x40000000;
constexpr std::int64_t kHighViewBase = 0x100000000000;
// Where the stand-in places the second view of its object (standin.cc).
constexpr std::int64_t kObjectViewSpacing = 0x8000000;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// An unhandled crash under Wine can end with status 0: never let one pass.
LONG WINAPI exitOnCrash(EXCEPTION_POINTERS* exception) {
  std::printf("CRASHED: exception 0x%08lx\n", exception->ExceptionRecord->ExceptionCode);
  std::fflush(stdout);
  ExitProcess(70);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class Standin {
 public:
  Standin(const std::string& executable, const std::string& options) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &input_, &inherit, 0) ||
        !CreatePipe(&output_, &outputWrite, &inherit, 0)) {
      return;
    }
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring commandLine = widen("\"" + executable + "\" " + options);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (process_ != nullptr) readReadyLine();
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;
  ~Standin() {
    stop();
    if (output_ != nullptr) CloseHandle(output_);
    if (process_ != nullptr) CloseHandle(process_);
  }

  DWORD pid() const { return pid_; }

  // Closing its input ends it.
  void stop() {
    if (input_ == nullptr) return;
    CloseHandle(input_);
    input_ = nullptr;
    if (process_ != nullptr) WaitForSingleObject(process_, 10000);
  }

 private:
  void readReadyLine() {
    std::string line;
    char c;
    DWORD read = 0;
    while (ReadFile(output_, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
      line += c;
    }
    unsigned long pid = 0;
    if (std::sscanf(line.c_str(), "ready pid=%lu", &pid) == 1) pid_ = pid;
  }

  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

// A search result's handle, closed when it goes out of scope.
struct Found {
  explicit Found(const EmulatorSearch& search) : outcome(search.outcome), result(search.process) {}
  ~Found() {
    if (result != platform::kNullProcess) platform::closeProcess(result);
  }
  Found(const Found&) = delete;
  Found& operator=(const Found&) = delete;
  DWORD pid() const {
    if (result == platform::kNullProcess) return 0;
    return GetProcessId(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(result)));
  }
  const SearchOutcome outcome;
  const platform::ProcessHandle result;
};

// Reads as the add-on does: at the guest memory base plus the offset.
std::string readGuest(std::int64_t process, std::int64_t base, std::uint32_t offset,
                      std::size_t count, platform::ErrorCode* error) {
  std::string bytes(count, '\0');
  *error =
      platform::readMemory(process, static_cast<std::uint64_t>(base) + offset, &bytes[0], count);
  return *error == 0 ? bytes : std::string();
}

std::string patternWord(std::uint32_t offset) {
  const char bytes[4] = {static_cast<char>(offset >> 24), static_cast<char>(offset >> 16),
                         static_cast<char>(offset >> 8), static_cast<char>(offset)};
  return std::string(bytes, 4);
}

// The handles a process holds, counted in the system's handle table: under
// Wine GetProcessHandleCount always answers 0. -1 if it can't be read.
int handleCount(DWORD pid = GetCurrentProcessId()) {
  std::vector<char> table(1 << 16);
  ULONG needed = 0;
  NTSTATUS status;
  while ((status = NtQuerySystemInformation(
              SystemHandleInformation, table.data(), static_cast<ULONG>(table.size()),
              &needed)) == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
    table.resize(table.size() * 2);
  }
  if (status != 0) return -1;
  const auto* handles = reinterpret_cast<const SYSTEM_HANDLE_INFORMATION*>(table.data());
  int count = 0;
  for (ULONG i = 0; i < handles->Count; ++i) {
    if (handles->Handle[i].OwnerPid == pid) ++count;
  }
  return count;
}

void checkLayouts(const std::string& standin) {
  struct Case {
    const char* options;
    std::int64_t base;  // kNoGuestMemory where no view must be found
  };
  const Case cases[] = {
      {"", kViewBase},
      {"--layout=multi", kViewBase},
      {"--layout=high", kHighViewBase},
      {"--extra-mappings=2000", kViewBase},
      // Views are placed bottom-up here, so the guest memory, mapped
      // first, lies below the other views of its section.
      {"--layout=object", kViewBase},
      {"--layout=object-wii", kViewBase},
      {"--layout=reserved", kViewBase},
      {"--layout=none", kNoGuestMemory},
      {"--layout=oversize", kNoGuestMemory},
      {"--layout=private", kNoGuestMemory},
  };
  for (const Case& c : cases) {
    Standin running(standin, c.options);
    const std::string name = std::string("layout '") + c.options + "'";
    Found found(findEmulatorProcess());
    check(found.pid() == running.pid() && running.pid() != 0,
          name + ": the process search finds the stand-in");
    if (found.result == platform::kNullProcess) continue;
    const std::int64_t base = findGuestMemory(found.result);
    check(base == c.base, name + ": the guest memory base");
    if (base < 0) continue;
    platform::ErrorCode error = 0;
    check(readGuest(found.result, base, 0, 6, &error) == "GQLE01",
          name + ": the game code at offset 0");
    check(readGuest(found.result, base, 0x123454, 4, &error) == patternWord(0x123454),
          name + ": the word at 0x123454");
  }
}

void checkFailedReads(const std::string& standin) {
  Standin running(standin, "--layout=high");
  Found found(findEmulatorProcess());
  const std::int64_t base = findGuestMemory(found.result);
  check(base == kHighViewBase, "high view found for the failing reads");
  if (base < 0) return;

  // Wine reads just past a low view, where it keeps the neighbouring area
  // reserved; far above 4 GiB the next page is really free.
  platform::ErrorCode error = 0;
  const std::string partial = readGuest(found.result, base, kGuestMemorySize - 4, 8, &error);
  check(error == ERROR_NOACCESS && partial.empty(),
        "a read past the end fails whole with 998, got " + std::to_string(error));
  const std::string text = platform::errorText(error);
  check(!text.empty() && text.back() != '\n' && text.back() != '\r',
        "the error text is there without a trailing line break: '" + text + "'");

  running.stop();
  readGuest(found.result, base, 0, 6, &error);
  check(error != 0, "a read through the handle of an exited process fails");
}

// Both memories of a Wii program's layout, and many ranges read in one
// call, a failing one among them; once the process has exited, all fail.
void checkManyRanges(const std::string& standin) {
  {
    Standin gamecube(standin, "--layout=object");
    Found found(findEmulatorProcess());
    const GuestMemories memories = findGuestMemories(found.result);
    check(memories.mem1 == kViewBase && memories.mem2 == kNoGuestMemory,
          "a GameCube layout has MEM1 and no MEM2");
  }
  Standin running(standin, "--layout=object-wii");
  Found found(findEmulatorProcess());
  const GuestMemories memories = findGuestMemories(found.result);
  // Views are placed bottom-up here: MEM2's lies above MEM1's.
  check(memories.mem1 == kViewBase && memories.mem2 == kViewBase + kObjectViewSpacing,
        "a Wii layout has MEM1 and, above it, MEM2");
  if (memories.mem2 < 0) return;
  char gameCode[6] = {};
  char unmapped[4] = {};
  char mem2Word[4] = {};
  const platform::ReadRange ranges[] = {
      {static_cast<std::uint64_t>(memories.mem1), gameCode, sizeof gameCode},
      {0x10, unmapped, sizeof unmapped},  // the null page, never mapped
      {static_cast<std::uint64_t>(memories.mem2) + 0x100, mem2Word, sizeof mem2Word},
  };
  platform::ErrorCode errors[3] = {1, 0, 1};
  const std::size_t failed = platform::readRanges(found.result, ranges, 3, errors);
  check(failed == 1 && errors[0] == 0 && errors[1] != 0 && errors[2] == 0,
        "of three ranges the unreadable one alone fails: " + std::to_string(errors[1]));
  check(std::string(gameCode, 6) == "GQLE01" && std::string(mem2Word, 4) == patternWord(0x90000100),
        "the ranges either side of it are read");
  running.stop();
  check(platform::readRanges(found.result, ranges, 3, errors) == 3 && errors[0] != 0 &&
            errors[2] != 0,
        "once the process has exited every range fails");
}

// The handle carries query and read rights only: it can't write.
void checkReadOnly(const std::string& standin) {
  Standin running(standin, "");
  Found found(findEmulatorProcess());
  const std::int64_t base = findGuestMemory(found.result);
  if (base < 0) {
    check(false, "guest memory found for the write check");
    return;
  }
  const char byte = 'X';
  SIZE_T written = 0;
  const BOOL wrote = WriteProcessMemory(
      reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(found.result)),
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(base)), &byte, 1, &written);
  const DWORD error = GetLastError();
  check(!wrote && error == ERROR_ACCESS_DENIED,
        "a write through the handle is refused, got " + std::to_string(error));
  platform::ErrorCode readError = 0;
  check(readGuest(found.result, base, 0, 6, &readError) == "GQLE01",
        "the guest memory is unchanged after the refused write");
}

void checkHandlesStayFlat(const std::string& standin) {
  // The count must see a handle come and go, or comparing it proves nothing.
  const int empty = handleCount();
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const int withEvent = handleCount();
  CloseHandle(event);
  check(empty > 0 && withEvent == empty + 1,
        "the handle count sees one more handle: " + std::to_string(empty) + " then " +
            std::to_string(withEvent));

  Standin running(standin, "");
  const int before = handleCount();
  for (int i = 0; i < 100; ++i) {
    Found found(findEmulatorProcess());
    findGuestMemory(found.result);
  }
  const int after = handleCount();
  check(after == before, "100 searches leave the handle count flat: " + std::to_string(before) +
                             " then " + std::to_string(after));
}

// Where each process stands in the system's list.
int listedAt(DWORD pid) {
  std::vector<DWORD> ids(16384);
  DWORD bytes = 0;
  EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes);
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    if (ids[i] == pid) return static_cast<int>(i);
  }
  return -1;
}

void checkUnreadablePathDoesNotHide(const std::string& standin) {
  // A process still starting opens, but its path can't be read yet.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION starting{};
  std::wstring commandLine = widen("\"" + standin + "\" --layout=none");
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &starting)) {
    check(false, "a suspended process can be created");
    return;
  }
  {
    Standin running(standin, "");
    const HANDLE opened =
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, starting.dwProcessId);
    char path[256];
    check(opened != nullptr && GetModuleFileNameExA(opened, nullptr, path, sizeof path) == 0,
          "the suspended process opens, and its path can't be read");
    if (opened != nullptr) CloseHandle(opened);
    check(listedAt(starting.dwProcessId) < listedAt(running.pid()),
          "the suspended process is listed before the stand-in");
    Found found(findEmulatorProcess());
    check(found.pid() == running.pid(),
          "a process whose path can't be read does not stop the search");
  }
  TerminateProcess(starting.hProcess, 0);
  CloseHandle(starting.hThread);
  CloseHandle(starting.hProcess);
}

void checkLongPath(const std::string& longPathStandin) {
  check(longPathStandin.size() > 255, "the long path is longer than 255 bytes");
  Standin running(longPathStandin, "");
  check(running.pid() != 0, "the stand-in under the long path starts");
  Found found(findEmulatorProcess());
  check(found.pid() == running.pid() && running.pid() != 0,
        "an emulator under a path longer than 255 bytes is found");
}

// Idle processes that crowd the process list, killed when this goes.
class IdleProcesses {
 public:
  IdleProcesses(const std::wstring& executable, int count) {
    for (int i = 0; i < count; ++i) {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      std::wstring commandLine = L"\"" + executable + L"\" --idle";
      PROCESS_INFORMATION info{};
      // Wine's server, busy with hundreds of new processes on a loaded
      // machine, now and then fails one with ERROR_INTERNAL_ERROR; a pause
      // and another try start it.
      bool created = false;
      for (int attempt = 0; attempt < 5 && !created; ++attempt) {
        if (attempt > 0) Sleep(200);
        created = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info) != 0;
        if (!created) error_ = GetLastError();
      }
      if (!created) break;
      CloseHandle(info.hThread);
      processes_.push_back(info.hProcess);
    }
  }
  IdleProcesses(const IdleProcesses&) = delete;
  IdleProcesses& operator=(const IdleProcesses&) = delete;
  ~IdleProcesses() {
    for (const HANDLE process : processes_) TerminateProcess(process, 0);
    for (const HANDLE process : processes_) {
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
  }
  std::size_t started() const { return processes_.size(); }
  DWORD error() const { return error_; }

 private:
  std::vector<HANDLE> processes_;
  DWORD error_ = 0;
};

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetModuleFileNameW(nullptr, &path[0], MAX_PATH));
  return path;
}

// Past 256 processes (what a byte count taken for a count of IDs lists) and
// past 1024 (the first list's room), the emulator is still found: the list
// grows until it is whole.
void checkManyProcesses(const std::string& standin) {
  constexpr int kIdle = 1100;
  const auto start = std::chrono::steady_clock::now();
  IdleProcesses idle(ownPath(), kIdle);
  check(idle.started() == kIdle, std::to_string(kIdle) + " idle processes start, " +
                                     std::to_string(idle.started()) + " did, then error " +
                                     std::to_string(idle.error()));
  Standin running(standin, "");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("started %zu idle processes and the stand-in in %.1f s\n", idle.started(), seconds);

  std::vector<platform::ProcessId> ids(4);
  std::size_t listedIds = 0;
  check(platform::listProcesses(ids.data(), ids.size(), &listedIds) && listedIds == 4,
        "given room for 4 IDs while more run, the list fills all 4: got " +
            std::to_string(listedIds));
  check(listedAt(ids[3]) >= 0, "the fourth ID listed is a running process");

  const int position = listedAt(running.pid());
  check(position > 1024,
        "the stand-in is listed after the 1024th process: at " + std::to_string(position));
  Found found(findEmulatorProcess());
  check(found.pid() == running.pid() && running.pid() != 0,
        "the stand-in listed after " + std::to_string(position) + " processes is found");
  if (found.result == platform::kNullProcess) return;
  const std::int64_t base = findGuestMemory(found.result);
  check(base == kViewBase, "its guest memory is found among many processes");
  platform::ErrorCode error = 0;
  check(base > 0 && readGuest(found.result, base, 0, 6, &error) == "GQLE01",
        "its game code is read among many processes");
}

void printEmulators() {
  std::vector<DWORD> ids(16384);
  DWORD bytes = 0;
  if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[i]);
    if (process == nullptr) continue;
    // In the ANSI code page, as the search reads paths.
    char path[32768];
    DWORD length = sizeof path;
    if (QueryFullProcessImageNameA(process, 0, path, &length) &&
        isEmulatorPath(std::string_view(path, length))) {
      std::printf("%lu %s\n", ids[i], path);
    }
    CloseHandle(process);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--handle-count") == 0) {
    std::printf("%d\n", handleCount(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10))));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--emulators") == 0) {
    printEmulators();
    return 0;
  }
  SetUnhandledExceptionFilter(exitOnCrash);
  if (argc != 3) {
    std::printf("usage: windows_checks STANDIN_EXE LONG_PATH_STANDIN_EXE\n");
    return 2;
  }
  {
    Found none(findEmulatorProcess());
    check(none.outcome == SearchOutcome::kNoEmulator && none.result == platform::kNullProcess,
          "with no stand-in running, no emulator is found");
  }
  checkLayouts(argv[1]);
  checkFailedReads(argv[1]);
  checkReadOnly(argv[1]);
  checkHandlesStayFlat(argv[1]);
  checkUnreadablePathDoesNotHide(argv[1]);
  checkLongPath(argv[2]);
  checkManyProcesses(argv[1]);
  checkManyRanges(argv[1]);
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
