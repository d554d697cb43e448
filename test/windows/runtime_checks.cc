// Checks of the add-ons' runtime (src/platform/addon_runtime_win.cc), linked into a
// program of its own as into an add-on: the locks behind std::mutex under
// contention, the initializers it refuses, and operator new's forms. Prints
// one line per failure and "N passed, M failed".
#include <windows.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

namespace {

int passed = 0;
int failed = 0;

void say(const char* text) {
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written,
            nullptr);
}

// A count in decimal, in a buffer that the next call reuses.
const char* decimal(int count) {
  static char digits[16];
  char* at = digits + sizeof digits - 1;
  *at = '\0';
  do {
    *--at = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count > 0);
  return at;
}

void check(bool ok, const char* what) {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  say("FAIL: ");
  say(what);
  say("\n");
}

constexpr int kThreads = 8;
constexpr int kRounds = 200000;

struct Shared {
  std::mutex mutex;
  // Read and written only under the mutex; not atomic, so a lock that let
  // two threads in at once loses increments.
  volatile long long counter = 0;
};

DWORD WINAPI contend(void* argument) {
  auto* shared = static_cast<Shared*>(argument);
  for (int i = 0; i < kRounds; ++i) {
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->counter = shared->counter + 1;
  }
  return 0;
}

void checkMutualExclusion() {
  auto* shared = new Shared;
  HANDLE threads[kThreads];
  for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, contend, shared, 0, nullptr);
  WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
  for (HANDLE thread : threads) CloseHandle(thread);
  check(shared->counter == static_cast<long long>(kThreads) * kRounds,
        "8 threads incrementing under one std::mutex lose no increment");
  delete shared;
}

DWORD WINAPI tryFromOtherThread(void* argument) {
  auto* mutex = static_cast<std::mutex*>(argument);
  if (!mutex->try_lock()) return 0;
  mutex->unlock();
  return 1;
}

void checkTryLock() {
  std::mutex mutex;
  mutex.lock();
  HANDLE thread = CreateThread(nullptr, 0, tryFromOtherThread, &mutex, 0, nullptr);
  WaitForSingleObject(thread, INFINITE);
  DWORD took;
  GetExitCodeThread(thread, &took);
  CloseHandle(thread);
  check(took == 0, "try_lock fails while another thread holds the mutex");
  mutex.unlock();
  check(mutex.try_lock(), "try_lock succeeds once it is released");
  mutex.unlock();
}

void checkRefusedInitializers() {
  pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
  check(pthread_mutex_lock(&recursive) == EINVAL,
        "a recursive mutex is refused, not taken for a lock");
  pthread_mutex_t errorChecking = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  check(pthread_mutex_trylock(&errorChecking) == EINVAL, "an error-checking mutex is refused");
  pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
  check(pthread_mutex_lock(&plain) == 0 && pthread_mutex_destroy(&plain) == EBUSY,
        "a held mutex can't be destroyed");
  check(pthread_mutex_unlock(&plain) == 0 && pthread_mutex_destroy(&plain) == 0,
        "a released one can");
}

struct alignas(256) Aligned {
  char bytes[256];
};

void checkNew() {
  auto* one = new Aligned;
  auto* many = new Aligned[3];
  check(reinterpret_cast<std::uintptr_t>(one) % 256 == 0 &&
            reinterpret_cast<std::uintptr_t>(many) % 256 == 0,
        "new of an over-aligned type is aligned");
  delete one;
  delete[] many;
  auto* empty = new char[0];
  check(empty != nullptr, "new of 0 bytes gives memory");
  delete[] empty;
  // Called as functions, with a size the compiler can't see: a
  // new-expression's allocation may be left out.
  volatile std::size_t tooMany = SIZE_MAX / 2;
  check(::operator new(tooMany, std::nothrow) == nullptr,
        "nothrow new that can't be met gives null");
  check(::operator new[](tooMany, std::align_val_t{64}, std::nothrow) == nullptr,
        "aligned nothrow new that can't be met gives null");
}

}  // namespace

extern "C" int checksMain() {
  checkMutualExclusion();
  checkTryLock();
  checkRefusedInitializers();
  checkNew();
  say(decimal(passed));
  say(" passed, ");
  say(decimal(failed));
  say(" failed\n");
  ExitProcess(failed == 0 ? 0 : 1);
}
