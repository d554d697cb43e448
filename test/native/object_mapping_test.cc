// Matching the guest memory view's maps line to the descriptor that holds
// its object: over recorded lines, and over this process's own maps and
// descriptors, numbered by the running kernel.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

}  // namespace
