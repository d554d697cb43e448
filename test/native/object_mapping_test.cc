// Matching the guest memory view's maps line to the descriptor that holds
// its object: over recorded lines, and over this process's own maps and
// descriptors, numbered by the running kernel. And the watch that tells the
// object let go, on instances taken from the process's spare.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/maps_linux.h"
#include "platform/object_mapping_linux.h"
#include "test/native/recorded_maps.h"

namespace {

using platform::mapping::descriptorNumber;
using platform::mapping::ReleaseWatch;
using platform::mapping::sameObject;

TEST(ObjectMatch, ComparesDeviceHalvesAndInode) {
  platform::maps::Line line;
  std::uint64_t device;
  // The emulator's RAM view, recorded: /dev/shm on device 00:1f, inode 10.
  ASSERT_TRUE(platform::maps::parseLine(
      "7f0432000000-7f0434000000 rw-s 00000000 00:1f 10                         "
      "/dev/shm/dolphin-emu.255 (deleted)",
      &line));
  ASSERT_TRUE(platform::maps::parseDevice(line.device, &device));
  const struct {
    const char* why;
    std::uint64_t major, minor, inode;
    bool same;
  } cases[] = {
      {"the object itself", 0, 0x1f, 10, true},
      {"another inode on that device", 0, 0x1f, 11, false},
      {"the inode on another device", 0, 0x20, 10, false},
      {"the minor number taken as the major", 0x1f, 0, 10, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameObject(device, line.inode, c.major, c.minor, c.inode), c.same) << c.why;
  }
  // Memory that maps no object matches no descriptor, not even one of
  // inode 0.
  EXPECT_FALSE(sameObject(0, 0, 0, 0, 0));
}

TEST(ObjectMatch, NamesOfDescriptorEntries) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"0", 0}, {"9", 9}, {"1023", 1023}, {".", -1}, {"..", -1},
               {"", -1}, {"9x", -1}, {"-1", -1}, {"1234567890", -1}};
  for (const auto& c : cases) EXPECT_EQ(descriptorNumber(c.name), c.number) << c.name;
}

// This process's maps line for the mapping at address.
bool ownMapsLine(const void* address, platform::maps::Line* line, std::string* text) {
  std::ifstream maps("/proc/self/maps");
  *text = std::string(std::istreambuf_iterator<char>(maps), {});
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    if (platform::maps::parseLine(rest.substr(0, newline), line) &&
        line->start == reinterpret_cast<std::uintptr_t>(address)) {
      return true;
    }
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }
  return false;
}

TEST(ObjectMatch, TheKernelsOwnNumbersForAMemfdAndAFile) {
  char fileName[] = "/tmp/quellor-object-XXXXXX";
  const int file = mkstemp(fileName);
  ASSERT_GE(file, 0);
  unlink(fileName);
  const int memory = memfd_create("guest-memory", MFD_CLOEXEC);
  ASSERT_GE(memory, 0);
  for (const int fd : {memory, file}) {
    ASSERT_EQ(ftruncate(fd, 0x10000), 0);
    void* view = mmap(nullptr, 0x10000, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(view, MAP_FAILED);
    platform::maps::Line line;
    std::string text;
    ASSERT_TRUE(ownMapsLine(view, &line, &text));
    std::uint64_t device;
    ASSERT_TRUE(platform::maps::parseDevice(line.device, &device));
    struct stat status;
    ASSERT_EQ(stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &status), 0);
    EXPECT_TRUE(sameObject(device, line.inode, major(status.st_dev), minor(status.st_dev),
                           status.st_ino));
    // Another descriptor's object is not it.
    const int other = fd == memory ? file : memory;
    ASSERT_EQ(fstat(other, &status), 0);
    EXPECT_FALSE(sameObject(device, line.inode, major(status.st_dev), minor(status.st_dev),
                            status.st_ino));
    munmap(view, 0x10000);
  }
  close(memory);
  close(file);
}

// A file of its own, removed with the test, and its path.
struct ScratchFile {
  ScratchFile() {
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
  }
  ~ScratchFile() { unlink(path); }
  // Opens it for writing and closes it: one IN_CLOSE_WRITE.
  void writeAndClose() const { close(open(path, O_WRONLY | O_CLOEXEC)); }
  char path[32] = "/tmp/quellor-watched-XXXXXX";
};

// Whether two of this process's descriptors are one open file.
bool sameFile(int a, int b) {
  return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b) == 0;
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1;
}

TEST(ReleaseWatch, ReusesTheSpareWithNoEventOfAnEarlierWatch) {
  const ScratchFile earlier;
  const ScratchFile current;
  int spare;
  {
    ReleaseWatch first;
    ASSERT_TRUE(first.watch(earlier.path, IN_CLOSE_WRITE));
    spare = dup(first.descriptor());
    earlier.writeAndClose();
    EXPECT_TRUE(readable(first.descriptor()));
  }
  ReleaseWatch second;
  ASSERT_TRUE(second.watch(current.path, IN_CLOSE_WRITE));
  EXPECT_TRUE(sameFile(second.descriptor(), spare));
  EXPECT_FALSE(readable(second.descriptor()));
  // An earlier watch's event that lands after the drain is not this one's.
  ASSERT_GE(inotify_add_watch(second.descriptor(), earlier.path, IN_CLOSE_WRITE), 0);
  earlier.writeAndClose();
  EXPECT_TRUE(readable(second.descriptor()));
  EXPECT_EQ(second.takeEvents(), 0u);
  EXPECT_FALSE(readable(second.descriptor()));
  current.writeAndClose();
  EXPECT_EQ(second.takeEvents() & IN_CLOSE_WRITE, static_cast<std::uint32_t>(IN_CLOSE_WRITE));
  close(spare);
}

// Forked with the spare, a child holds its parent's instance: had it used
// it, its watch's event would wait in the parent's queue.
TEST(ReleaseWatch, AForkedChildLeavesItsParentsSpareAlone) {
  const ScratchFile childs;
  const ScratchFile parents;
  {
    ReleaseWatch parked;
    ASSERT_TRUE(parked.watch(parents.path, IN_CLOSE_WRITE));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReleaseWatch watch;
    if (!watch.watch(childs.path, IN_CLOSE_WRITE)) _exit(1);
    childs.writeAndClose();
    _exit(readable(watch.descriptor()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  ReleaseWatch taken;
  ASSERT_TRUE(taken.watch(parents.path, IN_CLOSE_WRITE));
  EXPECT_FALSE(readable(taken.descriptor()));
}

// A child that lets its copy of a live watch go (it detaches, or attaches
// anew) leaves the parent's watch in place.
TEST(ReleaseWatch, AForkedChildLeavesItsParentsWatchAlone) {
  const ScratchFile watched;
  ReleaseWatch* watch = new ReleaseWatch();
  ASSERT_TRUE(watch->watch(watched.path, IN_CLOSE_WRITE));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    delete watch;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  watched.writeAndClose();
  EXPECT_EQ(watch->takeEvents() & IN_CLOSE_WRITE, static_cast<std::uint32_t>(IN_CLOSE_WRITE));
  delete watch;
}

}  // namespace
