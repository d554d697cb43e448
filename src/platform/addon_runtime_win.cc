// The little runtime that a node.exe add-on built by clang for the MSVC ABI
// needs when it is linked without Microsoft's C runtime: the DLL entry that
// runs the static constructors, operator new and delete, the few symbols
// that libstdc++'s headers and clang's code refer to, the POSIX mutex calls
// that libstdc++'s std::mutex makes, and the delay-load hook that binds the
// add-on's imports to the host process. windows/README.md says what each
// piece does and why.
#include <windows.h>
#include <delayimp.h>
#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// Ends the process, saying why on the standard error: the places where
// MSVC's runtime would throw, with exceptions off.
[[noreturn]] void fail(const char* what) {
  static const char kPrefix[] = "quellor: ";
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error != nullptr && error != INVALID_HANDLE_VALUE) {
    DWORD written;
    WriteFile(error, kPrefix, sizeof kPrefix - 1, &written, nullptr);
    WriteFile(error, what, static_cast<DWORD>(std::strlen(what)), &written, nullptr);
    WriteFile(error, "\n", 1, &written, nullptr);
  }
  std::abort();
}

// Static destructors, registered by the static constructors through atexit.
// A fixed table: the add-on's static objects are few and known when it is
// built.
constexpr int kMaxTerminators = 64;
Terminator terminators[kMaxTerminators];
int terminatorCount = 0;
SRWLOCK terminatorLock = SRWLOCK_INIT;

// The table is walked by address: the entries are separate objects to the
// compiler, which a pointer may not step across.
void runInitializers() {
  const auto first = reinterpret_cast<std::uintptr_t>(&firstInitializer) + sizeof(Initializer);
  const auto last = reinterpret_cast<std::uintptr_t>(&lastInitializer);
  for (std::uintptr_t at = first; at < last; at += sizeof(Initializer)) {
    const Initializer initializer = *reinterpret_cast<const Initializer*>(at);
    if (initializer != nullptr) initializer();
  }
}

void runTerminators() {
  while (terminatorCount > 0) terminators[--terminatorCount]();
}

// The add-on imports node.exe's exports by that name; the host may be
// another executable (a renamed node.exe, an embedder), so bind the
// imports to the process's own image.
FARPROC WINAPI bindToHost(unsigned notification, PDelayLoadInfo info) {
  if (notification != dliNotePreLoadLibrary) return nullptr;
  if (_stricmp(info->szDll, "node.exe") != 0) return nullptr;
  return reinterpret_cast<FARPROC>(GetModuleHandleW(nullptr));
}

// A pthread_mutex_t is one pointer-sized word; the lock lives in it, so a
// mutex needs no memory of its own and its destruction frees nothing. The
// word holds PTHREAD_MUTEX_INITIALIZER when the mutex is free, kLocked when
// a thread holds it and kContended when another may be waiting on it.
// Waiters sleep on the word (WaitOnAddress) and an unlock that finds it
// contended wakes one.
constexpr pthread_mutex_t kUnlocked = PTHREAD_MUTEX_INITIALIZER;
constexpr pthread_mutex_t kLocked = 1;
constexpr pthread_mutex_t kContended = 2;

volatile LONG64* wordOf(pthread_mutex_t* mutex) {
  static_assert(sizeof(pthread_mutex_t) == sizeof(LONG64), "a mutex is one 64-bit word");
  return reinterpret_cast<volatile LONG64*>(mutex);
}

// Only the three states are a lock of this kind: a recursive or
// error-checking initializer is refused rather than taken for one.
bool isLock(pthread_mutex_t* mutex) {
  const LONG64 state = *wordOf(mutex);
  return state == kUnlocked || state == kLocked || state == kContended;
}

}  // namespace

extern "C" {

PfnDliHook __pfnDliNotifyHook2 = bindToHost;

// Floating-point code refers to it to pull in the CRT's float support.
int _fltused = 0;

int atexit(Terminator terminator) {
  AcquireSRWLockExclusive(&terminatorLock);
  const bool full = terminatorCount == kMaxTerminators;
  if (!full) terminators[terminatorCount++] = terminator;
  ReleaseSRWLockExclusive(&terminatorLock);
  if (full) fail("more static destructors than the runtime's table holds");
  return 0;
}

// libstdc++'s headers take the process as threaded (and so lock at all)
// only when pthread_cancel is defined: they refer to it weakly. It is never
// called.
int pthread_cancel(pthread_t) { return ESRCH; }

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
  if (attributes != nullptr) return ENOTSUP;
  *mutex = kUnlocked;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  return *wordOf(mutex) == kUnlocked ? 0 : EBUSY;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (!isLock(mutex)) return EINVAL;
  volatile LONG64* word = wordOf(mutex);
  LONG64 state = InterlockedCompareExchange64(word, kLocked, kUnlocked);
  if (state == kUnlocked) return 0;
  // Mark it contended before sleeping, so that the holder's unlock wakes a
  // waiter; whoever swaps kUnlocked out holds the lock.
  if (state != kContended) state = InterlockedExchange64(word, kContended);
  while (state != kUnlocked) {
    LONG64 expected = kContended;
    WaitOnAddress(word, &expected, sizeof expected, INFINITE);
    state = InterlockedExchange64(word, kContended);
  }
  return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (!isLock(mutex)) return EINVAL;
  return InterlockedCompareExchange64(wordOf(mutex), kLocked, kUnlocked) == kUnlocked ? 0 : EBUSY;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  if (!isLock(mutex)) return EINVAL;
  volatile LONG64* word = wordOf(mutex);
  if (InterlockedExchange64(word, kUnlocked) == kContended)
    WakeByAddressSingle(const_cast<LONG64*>(word));
  return 0;
}

// Runs under the loader lock. Static constructors only register the add-on
// with the host and set up plain data. Destructors run when the add-on is
// unloaded; at process exit (reserved non-null) every other thread has been
// ended wherever it was, perhaps inside the heap, so nothing is torn down
// and the system reclaims it all.
BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    // No thread-local data: the loader needn't call in for every thread.
    DisableThreadLibraryCalls(instance);
    runInitializers();
  }
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) runTerminators();
  return TRUE;
}

}  // extern "C"

// Every form of operator new and delete that the compiler or the standard
// headers can call, on the C runtime's heap (_aligned_malloc for alignments
// beyond malloc's 16 bytes, which only _aligned_free may free). A failed
// allocation ends the process: with exceptions off there is no bad_alloc to
// throw, and the compiler takes the throwing forms as never returning null.
// The nothrow forms return null instead.
namespace {

void* allocate(std::size_t bytes) noexcept { return std::malloc(bytes == 0 ? 1 : bytes); }

void* allocateAligned(std::size_t bytes, std::align_val_t alignment) noexcept {
  return _aligned_malloc(bytes == 0 ? 1 : bytes, static_cast<std::size_t>(alignment));
}

void* allocatedOrFail(void* memory) {
  if (memory == nullptr) fail("out of memory");
  return memory;
}

}  // namespace

void* operator new(std::size_t bytes) { return allocatedOrFail(allocate(bytes)); }
void* operator new[](std::size_t bytes) { return allocatedOrFail(allocate(bytes)); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocatedOrFail(allocateAligned(bytes, alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocatedOrFail(allocateAligned(bytes, alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocateAligned(bytes, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { _aligned_free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  _aligned_free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  _aligned_free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  _aligned_free(memory);
}

// What libstdc++'s library would define: the tag of the nothrow forms, and
// what it calls out of line where it would throw (an impossible size, an
// index out of range, a mutex the system failed to lock).
namespace std {
const nothrow_t nothrow{};
void __throw_bad_alloc() { fail("out of memory"); }
void __throw_bad_array_new_length() { fail("an array's length overflows"); }
void __throw_length_error(const char* what) { fail(what); }
void __throw_logic_error(const char* what) { fail(what); }
void __throw_out_of_range_fmt(const char* format, ...) { fail(format); }
void __throw_system_error(int) { fail("a lock failed"); }
}  // namespace std
