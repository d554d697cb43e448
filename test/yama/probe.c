// Reads another process's memory each way the kernel offers, for the tests
// that run under Yama (test/yama/yama.test.js), and holds a shared-memory
// object as the emulator does:
//   probe hold                  a 32 MiB memfd, mapped, its descriptor kept
//                               open; each aligned word holds its own offset,
//                               big-endian, but the word at 0x20, a counter
//                               that moves. Prints "ready pid=P address=A"
//                               and runs until its input closes.
//   probe readv PID ADDRESS N   process_vm_readv
//   probe mem PID ADDRESS N     pread of /proc/PID/mem
//   probe fd PID ADDRESS N      the object mapped at ADDRESS, opened through
//                               /proc/PID/fd/FD read-only and mapped here
// A read prints "bytes HEX" (with "fd=FD" first for fd), or
// "error STEP ERRNO-NAME"; it exits 0 either way, 2 on bad arguments.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define HELD_BYTES (32 * 1024 * 1024)
#define COUNTER_OFFSET 0x20
#define MAX_READ_BYTES 4096

static int failed(const char* step) {
  printf("error %s %s\n", step, strerrorname_np(errno));
  return 0;
}

static void printBytes(const unsigned char* bytes, size_t count) {
  printf("bytes ");
  for (size_t i = 0; i < count; ++i) printf("%02x", bytes[i]);
  printf("\n");
}

static int hold(void) {
  const int fd = memfd_create("guest-memory", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, HELD_BYTES) != 0) return failed("memfd");
  unsigned char* view = mmap(NULL, HELD_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return failed("mmap");
  for (uint32_t at = 0; at < HELD_BYTES; at += 4) {
    view[at] = (unsigned char)(at >> 24);
    view[at + 1] = (unsigned char)(at >> 16);
    view[at + 2] = (unsigned char)(at >> 8);
    view[at + 3] = (unsigned char)at;
  }
  printf("ready pid=%d address=0x%" PRIxPTR "\n", getpid(), (uintptr_t)view);
  fflush(stdout);
  volatile uint32_t* counter = (volatile uint32_t*)(view + COUNTER_OFFSET);
  struct pollfd input = {STDIN_FILENO, POLLIN, 0};
  char discard[256];
  for (uint32_t count = 1;; ++count) {
    *counter = __builtin_bswap32(count);
    if (poll(&input, 1, 1) > 0 && read(STDIN_FILENO, discard, sizeof discard) <= 0) return 0;
  }
}

// The device, inode and file offset of the mapping that holds address.
static int findMapping(pid_t pid, uintptr_t address, dev_t* device, ino_t* inode, off_t* offset,
                       uintptr_t* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* maps = fopen(path, "r");
  if (maps == NULL) return -1;
  char line[512];
  int found = -1;
  while (found != 0 && fgets(line, sizeof line, maps) != NULL) {
    uintptr_t low, high;
    unsigned long long fileOffset, inodeNumber;
    unsigned major, minor;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %x:%x %llu", &low, &high, &fileOffset,
               &major, &minor, &inodeNumber) == 6 &&
        low <= address && address < high && inodeNumber != 0) {
      *device = makedev(major, minor);
      *inode = (ino_t)inodeNumber;
      *offset = (off_t)fileOffset;
      *start = low;
      found = 0;
    }
  }
  fclose(maps);
  if (found != 0) errno = ENOENT;
  return found;
}

static int readThroughDescriptor(pid_t pid, uintptr_t address, size_t count) {
  dev_t device;
  ino_t inode;
  off_t mappingOffset;
  uintptr_t mappingStart;
  if (findMapping(pid, address, &device, &inode, &mappingOffset, &mappingStart) != 0)
    return failed("maps");
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", pid);
  DIR* descriptors = opendir(path);
  if (descriptors == NULL) return failed("fd-list");
  int object = -1;
  long number = -1;
  for (struct dirent* entry; object < 0 && (entry = readdir(descriptors)) != NULL;) {
    if (entry->d_name[0] == '.') continue;
    char fdPath[300];
    snprintf(fdPath, sizeof fdPath, "/proc/%d/fd/%s", pid, entry->d_name);
    struct stat status;
    if (stat(fdPath, &status) != 0 || status.st_dev != device || status.st_ino != inode) continue;
    object = open(fdPath, O_RDONLY | O_CLOEXEC);
    if (object < 0) {
      closedir(descriptors);
      return failed("open");
    }
    number = strtol(entry->d_name, NULL, 10);
  }
  closedir(descriptors);
  if (object < 0) {
    errno = ENOENT;
    return failed("fd");
  }
  const off_t at = mappingOffset + (off_t)(address - mappingStart);
  const long page = sysconf(_SC_PAGESIZE);
  const off_t mapFrom = at - at % page;
  const size_t mapBytes = (size_t)(at - mapFrom) + count;
  unsigned char* mapped = mmap(NULL, mapBytes, PROT_READ, MAP_SHARED, object, mapFrom);
  close(object);
  if (mapped == MAP_FAILED) return failed("mmap");
  printf("fd=%ld ", number);
  printBytes(mapped + (at - mapFrom), count);
  munmap(mapped, mapBytes);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "hold") == 0) return hold();
  if (argc != 5) {
    fprintf(stderr, "usage: probe hold | probe readv|mem|fd PID ADDRESS BYTES\n");
    return 2;
  }
  const pid_t pid = (pid_t)strtol(argv[2], NULL, 10);
  const uintptr_t address = (uintptr_t)strtoull(argv[3], NULL, 0);
  const size_t count = (size_t)strtoul(argv[4], NULL, 0);
  if (pid <= 0 || count == 0 || count > MAX_READ_BYTES) {
    fprintf(stderr, "probe: a PID and 1 to %d bytes\n", MAX_READ_BYTES);
    return 2;
  }
  unsigned char bytes[MAX_READ_BYTES];
  const char* way = argv[1];
  if (strcmp(way, "readv") == 0) {
    struct iovec local = {bytes, count};
    struct iovec remote = {(void*)address, count};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != (ssize_t)count)
      return failed("process_vm_readv");
    printBytes(bytes, count);
    return 0;
  }
  if (strcmp(way, "mem") == 0) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", pid);
    const int memory = open(path, O_RDONLY | O_CLOEXEC);
    if (memory < 0) return failed("open");
    const ssize_t got = pread(memory, bytes, count, (off_t)address);
    close(memory);
    if (got != (ssize_t)count) return failed("pread");
    printBytes(bytes, count);
    return 0;
  }
  if (strcmp(way, "fd") == 0) return readThroughDescriptor(pid, address, count);
  fprintf(stderr, "probe: no way %s\n", way);
  return 2;
}
