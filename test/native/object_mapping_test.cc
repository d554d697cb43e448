// Matching the guest memory view's maps line to the descriptor that holds
// its object: over recorded lines, and over this process's own maps and
// descriptors, numbered by the running kernel. The watch that tells the
// object let go, on instances taken from the process's spare. And a
// mapping of this process's own object, as of an emulator's: the fault
// handler put back over one the host installed later, and a forked child
// that leaves its parent's watch unread.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/maps_linux.h"
#include "platform/object_mapping_linux.h"
#include "test/native/recorded_maps.h"

namespace {

using platform::mapping::descriptorNumber;
using platform::mapping::fdinfoNumber;
using platform::mapping::mountOf;
using platform::mapping::ObjectMapping;
using platform::mapping::ReleaseWatch;
using platform::mapping::sameObject;
using platform::mapping::viewsStand;
using platform::mapping::Window;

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
  } cases[] = {{"0", 0}, {"9", 9},   {"1023", 1023}, {".", -1},         {"..", -1},
               {"", -1}, {"9x", -1}, {"-1", -1},     {"1234567890", -1}};
  for (const auto& c : cases) EXPECT_EQ(descriptorNumber(c.name), c.number) << c.name;
}

TEST(ObjectMatch, WhatFdinfoAndMountinfoSayOfADescriptor) {
  // Recorded from a kernel that gives the inode (5.14 on), and one before.
  const char* fdinfo = "pos:\t0\nflags:\t0100002\nmnt_id:\t1583\nino:\t8\n";
  std::uint64_t value = 0;
  EXPECT_TRUE(fdinfoNumber(fdinfo, "mnt_id:", &value));
  EXPECT_EQ(value, 1583u);
  EXPECT_TRUE(fdinfoNumber(fdinfo, "ino:", &value));
  EXPECT_EQ(value, 8u);
  EXPECT_FALSE(fdinfoNumber("pos:\t0\nflags:\t02\nmnt_id:\t29\n", "ino:", &value));
  EXPECT_FALSE(fdinfoNumber("mnt_id:\tx\n", "mnt_id:", &value));

  const char* mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "1583 25 0:31 / /dev/shm rw,nosuid,nodev shared:4 - tmpfs tmpfs rw,inode64\n"
      "1600 25 0:52 / /mnt/game\\040files rw master:9 shared:12 - fuse.sshfs host: rw\n";
  const struct {
    std::uint64_t mountId;
    bool found;
    std::uint64_t device;
    const char* type;
  } cases[] = {
      {1583, true, 31, "tmpfs"},
      {1600, true, 52, "fuse.sshfs"},
      {22, true, 21, "proc"},
      // A memfd's mount, or one of another namespace: listed nowhere.
      {15, false, 0, ""},
  };
  for (const auto& c : cases) {
    std::uint64_t device = 0;
    std::string_view type;
    EXPECT_EQ(mountOf(mountinfo, c.mountId, &device, &type), c.found) << c.mountId;
    if (!c.found) continue;
    EXPECT_EQ(device, c.device) << c.mountId;
    EXPECT_EQ(type, c.type) << c.mountId;
  }
}

TEST(ViewsStand, WhileTheMapsShowEveryWindowReadableAtItsOffset) {
  // MEM1 at 0x40000000 (offset 0) and MEM2 at 0x50000000 (offset
  // 0x2040000) of the object 00:1f inode 8.
  const Window windows[] = {{0x40000000, 0x2000000, 0, nullptr, 0, nullptr},
                            {0x50000000, 0x4000000, 0x2040000, nullptr, 1, nullptr}};
  const std::uint64_t device = 0x1f;
  const char* mem2 = "50000000-54000000 rw-s 02040000 00:1f 8 /dev/shm/dolphin-emu.8 (deleted)\n";
  const struct {
    const char* why;
    std::string mem1;
    bool stand;
  } cases[] = {
      {"as mapped", "40000000-42000000 rw-s 00000000 00:1f 8 /dev/shm/dolphin-emu.8 (deleted)\n",
       true},
      {"split in two by a change of protection, both readable",
       "40000000-41000000 r--s 00000000 00:1f 8 /x\n41000000-42000000 rw-s 01000000 00:1f 8 /x\n",
       true},
      {"made unreadable in part",
       "40000000-41000000 rw-s 00000000 00:1f 8 /x\n41000000-42000000 ---s 01000000 00:1f 8 /x\n",
       false},
      {"unmapped in part", "40000000-41000000 rw-s 00000000 00:1f 8 /x\n", false},
      {"unmapped", "", false},
      {"no-access memory in its place", "40000000-42000000 ---p 00000000 00:00 0\n", false},
      {"another object in its place", "40000000-42000000 rw-s 00000000 00:1f 9 /y\n", false},
      {"the object at another offset", "40000000-42000000 rw-s 00040000 00:1f 8 /x\n", false},
      {"the object mapped privately", "40000000-42000000 rw-p 00000000 00:1f 8 /x\n", false},
  };
  for (const auto& c : cases) {
    const std::string text = "10000-11000 r-xp 00000000 08:01 12 /usr/bin/x\n" + c.mem1 + mem2;
    EXPECT_EQ(viewsStand(text, windows, 2, device, 8), c.stand) << c.why;
  }
  EXPECT_FALSE(viewsStand("not a maps line\n", windows, 2, device, 8));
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
    EXPECT_TRUE(
        sameObject(device, line.inode, major(status.st_dev), minor(status.st_dev), status.st_ino));
    // Another descriptor's object is not it.
    const int other = fd == memory ? file : memory;
    ASSERT_EQ(fstat(other, &status), 0);
    EXPECT_FALSE(
        sameObject(device, line.inode, major(status.st_dev), minor(status.st_dev), status.st_ino));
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
bool sameFile(int a, int b) { return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b) == 0; }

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

// This process's own guest memory object, as an emulator holds one: a
// file in /dev/shm, unlinked, with a writable descriptor and a shared view,
// mapped through ObjectMapping as an emulator's is.
struct OwnObject {
  explicit OwnObject(std::size_t bytes) : sizeBytes(bytes) {
    char name[] = "/dev/shm/quellor-own-XXXXXX";
    fd = mkstemp(name);
    if (fd < 0) return;
    unlink(name);
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return;
    view = static_cast<unsigned char*>(mapped);
    for (std::size_t i = 0; i < bytes; ++i) view[i] = static_cast<unsigned char>(i * 7);
    platform::maps::Line line;
    std::string text;
    std::uint64_t device;
    if (!ownMapsLine(view, &line, &text) || !platform::maps::parseDevice(line.device, &device)) {
      return;
    }
    region = {line.start, line.end - line.start, platform::kRegionMapped, true, 0, device,
              line.inode, std::string()};
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    std::string reason;
    mapping = ObjectMapping::create(getpid(), pidfd, &region, 1, &reason);
    why = reason;
  }
  ~OwnObject() {
    delete mapping;
    if (view != nullptr) munmap(view, sizeBytes);
    if (fd >= 0) close(fd);
    if (pidfd >= 0) close(pidfd);
  }
  std::size_t sizeBytes;
  int fd = -1;
  int pidfd = -1;
  unsigned char* view = nullptr;
  platform::Region region = {};
  ObjectMapping* mapping = nullptr;
  std::string why;
};

// This process's inotify instances.
std::vector<int> inotifyInstances() {
  std::vector<int> found;
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) return found;
  while (const dirent* entry = readdir(descriptors)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:inotify") {
      found.push_back(std::atoi(entry->d_name));
    }
  }
  closedir(descriptors);
  return found;
}

// Ends the process: 2 for a SIGBUS sent, 7 for one a fault raised.
void exitAtOnce(int, siginfo_t* info, void*) { _exit(info->si_code > 0 ? 7 : 2); }

// A handler the host installs after attach (a crash reporter's, say) gets
// every SIGBUS once ours is back in front of it, but the faults of a copy
// from an object shrunk under it: that copy fails, and the process lives.
TEST(FaultGuard, APutsItselfBackInFrontOfAHandlerInstalledLater) {
  EXPECT_EXIT(
      {
        OwnObject object(8 << 20);
        if (object.mapping == nullptr) {
          std::fprintf(stderr, "not mapped: %s\n", object.why.c_str());
          _exit(3);
        }
        struct sigaction later = {};
        later.sa_sigaction = exitAtOnce;
        later.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &later, nullptr);
        const Window* window = object.mapping->windowHolding(object.region.base, 8 << 20);
        if (window == nullptr || ftruncate(object.fd, 0) != 0) _exit(4);
        std::vector<unsigned char> copied(8 << 20);
        // Straight to the copy, with no check before it to see the shrink.
        const bool stood =
            object.mapping->copy(*window, object.region.base, copied.data(), copied.size());
        if (stood || object.mapping->windowHolding(object.region.base, 1) != nullptr) _exit(5);
        // A SIGBUS not of the mapping still reaches the later handler.
        kill(getpid(), SIGBUS);
        _exit(6);
      },
      testing::ExitedWithCode(2), "");
}

// The handler a later one replaced, for it to chain to.
struct sigaction replacedByLater;

void chainBack(int signal, siginfo_t* info, void* context) {
  replacedByLater.sa_sigaction(signal, info, context);
}

// A handler installed after ours that chains to ours, as ours chains to it
// once put back in front: a SIGBUS sent goes round once, then takes the
// default action, and does not run the stack out.
TEST(FaultGuard, AHandlerThatChainsBackEndsTheCircle) {
  EXPECT_EXIT(
      {
        OwnObject object(1 << 20);
        if (object.mapping == nullptr) _exit(3);
        struct sigaction later = {};
        later.sa_sigaction = chainBack;
        later.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &later, &replacedByLater);
        ObjectMapping::guardFaults();
        kill(getpid(), SIGBUS);
        _exit(4);
      },
      testing::KilledBySignal(SIGBUS), "");
}

// A host that ignores SIGBUS after attach goes on ignoring one sent.
TEST(FaultGuard, ASentSignalTheHostIgnoresStaysIgnored) {
  EXPECT_EXIT(
      {
        OwnObject object(1 << 20);
        if (object.mapping == nullptr) _exit(3);
        signal(SIGBUS, SIG_IGN);
        ObjectMapping::guardFaults();
        kill(getpid(), SIGBUS);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A child forked with a mapping leaves its parent's watch queue alone and
// reads nothing through the mapping: the parent, not it, learns that
// another writer closed the object, and checks its views.
TEST(ObjectMappingFork, AChildLeavesItsParentsQueueAndWindows) {
  OwnObject object(1 << 20);
  ASSERT_NE(object.mapping, nullptr) << object.why;
  ASSERT_FALSE(object.mapping->check().released);
  // Another writer's close: an event the check must look at, queued on the
  // mapping's instance (perhaps the spare an earlier test left).
  close(open(("/proc/self/fd/" + std::to_string(object.fd)).c_str(), O_RDWR | O_CLOEXEC));
  int instance = -1;
  for (const int fd : inotifyInstances()) {
    if (readable(fd)) instance = fd;
  }
  ASSERT_GE(instance, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool owned = object.mapping->ownedHere();
    const ObjectMapping::State state = object.mapping->check();
    _exit(owned || state.exited || state.released ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(readable(instance));
  // The parent's check takes the event: its views stand, so nothing is let go.
  EXPECT_FALSE(object.mapping->check().released);
  EXPECT_FALSE(readable(instance));
  EXPECT_TRUE(object.mapping->ownedHere());
  // Its views gone under the descriptor it keeps: let go at the next check
  // that looks at the maps, at most kViewsReadEveryMs on.
  munmap(object.view, object.sizeBytes);
  object.view = nullptr;
  usleep((platform::mapping::kViewsReadEveryMs + 5) * 1000);
  EXPECT_TRUE(object.mapping->check().released);
}

// A memfd's release probe that fails for want of a descriptor says so, and
// is made again by the next attach instead of being kept as a "no". In a
// child of its own, where the limit on descriptors stays.
void probeWithTooFewDescriptorsThenAgain() {
  const int fd = memfd_create("guest-memory", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 1 << 20) != 0) _exit(3);
  void* view = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  platform::maps::Line line;
  std::string text;
  std::uint64_t device;
  if (view == MAP_FAILED || !ownMapsLine(view, &line, &text) ||
      !platform::maps::parseDevice(line.device, &device)) {
    _exit(3);
  }
  const platform::Region region = {
      line.start, line.end - line.start, platform::kRegionMapped, true, 0, device,
      line.inode, std::string()};
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  // Every descriptor number up to the highest taken, then room for
  // three more: enough to look through the descriptors, not to probe.
  int highest = pidfd;
  for (int i = 0; i < 1024; ++i) {
    if (fcntl(i, F_GETFD) >= 0) highest = i;
  }
  for (int i = 0; i < highest; ++i) {
    if (fcntl(i, F_GETFD) < 0) dup2(pidfd, i);
  }
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit saved = limit;
  limit.rlim_cur = static_cast<rlim_t>(highest + 4);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::string reason;
  if (ObjectMapping::create(getpid(), pidfd, &region, 1, &reason) != nullptr) _exit(4);
  std::fprintf(stderr, "%s\n", reason.c_str());
  if (reason.find("Too many open files") == std::string::npos) _exit(5);
  setrlimit(RLIMIT_NOFILE, &saved);
  reason.clear();
  ObjectMapping* mapping = ObjectMapping::create(getpid(), pidfd, &region, 1, &reason);
  std::fprintf(stderr, "%s\n", reason.c_str());
  // This kernel's own answer now, whichever it is.
  _exit(mapping != nullptr || reason.find("does not report") != std::string::npos ? 0 : 6);
}

TEST(ObjectMappingMemfd, AProbeThatFailsIsMadeAgain) {
  EXPECT_EXIT(probeWithTooFewDescriptorsThenAgain(), testing::ExitedWithCode(0), "");
}

}  // namespace
