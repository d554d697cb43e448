// The little runtime that a node.exe add-on built by clang for the MSVC ABI
// needs when it is linked without Microsoft's C runtime: a DLL entry that
// runs the static constructors, operator new and delete, the few symbols
// that libstdc++'s headers and clang's code refer to, the POSIX mutex calls
// that libstdc++'s std::mutex makes (on Windows locks), and the delay-load
// hook that binds the add-on's imports to the host process. Test builds
// only; Windows users build with MSVC through node-gyp.
#include <windows.h>
#include <delayimp.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

using Initializer = void (*)();
using Terminator = void (*)();

// The compiler puts a pointer to each static constructor in .CRT$XCU; the
// linker sorts the .CRT$XC* sections by name, so these two bracket them.
#pragma section(".CRT$XCA", read)
#pragma section(".CRT$XCZ", read)
__declspec(allocate(".CRT$XCA")) Initializer firstInitializer = nullptr;
__declspec(allocate(".CRT$XCZ")) Initializer lastInitializer = nullptr;

namespace {

// Static destructors, run when the DLL is unloaded or the process ends.
constexpr int kMaxTerminators = 64;
Terminator terminators[kMaxTerminators];
int terminatorCount = 0;

void runInitializers() {
  for (Initializer* at = &firstInitializer + 1; at < &lastInitializer; ++at) {
    if (*at != nullptr) (*at)();
  }
}

void runTerminators() {
  while (terminatorCount > 0) terminators[--terminatorCount]();
}

// The add-on imports node.exe's exports by that name; the host may be
// another executable (a renamed node.exe, an embedder), so bind the
// imports to the process's own image, as node-gyp's hook does.
FARPROC WINAPI bindToHost(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

}  // namespace

extern "C" {

PfnDliHook __pfnDliNotifyHook2 = bindToHost;

// Floating-point code refers to it to pull in the CRT's float support.
int _fltused = 0;

// libstdc++'s atomicity helpers read it to decide whether the process may
// run threads: it may.
int _CRT_MT = 1;

int atexit(Terminator terminator) {
  if (terminatorCount == kMaxTerminators) return 1;
  terminators[terminatorCount++] = terminator;
  return 0;
}

// libstdc++ takes the threads as running once pthread_cancel exists; it is
// never called.
int pthread_cancel(pthread_t) { return ESRCH; }

// A pthread_mutex_t holds PTHREAD_MUTEX_INITIALIZER until its first use,
// then the address of a lock of its own.
static SRWLOCK* lockOf(pthread_mutex_t* mutex) {
  const auto word = reinterpret_cast<void* volatile*>(mutex);
  void* current = *word;
  if (current != reinterpret_cast<void*>(PTHREAD_MUTEX_INITIALIZER)) {
    return static_cast<SRWLOCK*>(current);
  }
  auto* fresh = static_cast<SRWLOCK*>(std::malloc(sizeof(SRWLOCK)));
  if (fresh == nullptr) std::abort();
  InitializeSRWLock(fresh);
  current = InterlockedCompareExchangePointer(
      word, fresh, reinterpret_cast<void*>(PTHREAD_MUTEX_INITIALIZER));
  if (current == reinterpret_cast<void*>(PTHREAD_MUTEX_INITIALIZER)) return fresh;
  std::free(fresh);
  return static_cast<SRWLOCK*>(current);
}

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
  *mutex = PTHREAD_MUTEX_INITIALIZER;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  if (*mutex != PTHREAD_MUTEX_INITIALIZER) std::free(reinterpret_cast<void*>(*mutex));
  *mutex = PTHREAD_MUTEX_INITIALIZER;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  AcquireSRWLockExclusive(lockOf(mutex));
  return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return TryAcquireSRWLockExclusive(lockOf(mutex)) ? 0 : EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  ReleaseSRWLockExclusive(lockOf(mutex));
  return 0;
}

BOOL WINAPI _DllMainCRTStartup(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) runInitializers();
  if (reason == DLL_PROCESS_DETACH) runTerminators();
  return TRUE;
}

}  // extern "C"

// Exceptions are off: an allocation that fails ends the process, as the
// standard library's own would without a handler.
void* operator new(std::size_t bytes) {
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) std::abort();
  return memory;
}
void* operator new[](std::size_t bytes) { return operator new(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return std::malloc(bytes == 0 ? 1 : bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return std::malloc(bytes == 0 ? 1 : bytes);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

// What libstdc++ calls out of line where it would throw: an impossible
// size, a mutex the system failed to lock.
namespace std {
void __throw_bad_alloc() { std::abort(); }
void __throw_length_error(const char*) { std::abort(); }
void __throw_bad_array_new_length() { std::abort(); }
void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }
void __throw_logic_error(const char*) { std::abort(); }
void __throw_system_error(int) { std::abort(); }
}  // namespace std
