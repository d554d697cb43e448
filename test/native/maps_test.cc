// The Linux maps parser over lines recorded from /proc/PID/maps.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/maps_linux.h"
#include "test/native/recorded_maps.h"

namespace {

using platform::Region;
using platform::maps::Line;

// One recorded line, the fields parseLine must read from it, and the region type that regionType
// must then derive from those fields.
struct Case {
  const char* why;
  std::string_view text;
  Line expected;
  std::uint32_t type;
};

// The order matters: RegionsNameTheFilesTheyMap pairs these entries by index with its own list of
// names, so a case added or moved here needs the same change there. The types follow from sharing
// and backing: a private mapping of a file is an image even when it is plain data, a shared one is
// mapped, and inode 0 is private memory whatever its path.
const Case kCases[] = {
    {"the vsyscall page, above every user address",
     "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
     {0xffffffffff600000, 0xffffffffff601000, "--xp", 0, "00:00", 0, "[vsyscall]"},
     platform::kRegionPrivate},
    {"a file mapped privately, its path holding spaces",
     "7f34a0f52000-7f34a0f53000 r--p 00000000 fe:00 10993777                   "
     "/tmp/toolkit Dolphin Emulator/Load Textures.bin",
     {0x7f34a0f52000, 0x7f34a0f53000, "r--p", 0, "fe:00", 10993777,
      "/tmp/toolkit Dolphin Emulator/Load Textures.bin"},
     platform::kRegionImage},
    {"the same file mapped shared, from an offset",
     "7f34a0f53000-7f34a0f54000 r--s 00001000 fe:00 10993777                   "
     "/tmp/toolkit Dolphin Emulator/Load Textures.bin",
     {0x7f34a0f53000, 0x7f34a0f54000, "r--s", 0x1000, "fe:00", 10993777,
      "/tmp/toolkit Dolphin Emulator/Load Textures.bin"},
     platform::kRegionMapped},
    {"a deleted memfd mapped shared: the guest memory",
     "40000000-42000000 rw-s 00000000 00:01 2061                               /memfd:guest-memory "
     "(deleted)",
     {0x40000000, 0x42000000, "rw-s", 0, "00:01", 2061, "/memfd:guest-memory (deleted)"},
     platform::kRegionMapped},
    {"the emulator's shared memory, mapped from further in",
     "7f0224000000-7f0226000000 rw-s 02040000 00:1f 6                          "
     "/dev/shm/dolphin-emu.43 (deleted)",
     {0x7f0224000000, 0x7f0226000000, "rw-s", 0x2040000, "00:1f", 6,
      "/dev/shm/dolphin-emu.43 (deleted)"},
     platform::kRegionMapped},
    {"anonymous memory, its line ending in a space",
     "7ff63a762000-7ff63a826000 rw-p 00000000 00:00 0 ",
     {0x7ff63a762000, 0x7ff63a826000, "rw-p", 0, "00:00", 0, ""},
     platform::kRegionPrivate},
    {"anonymous memory, no space after the inode",
     "557c7f8ca000-557c7f8da000 rw-p 00000000 00:00 0",
     {0x557c7f8ca000, 0x557c7f8da000, "rw-p", 0, "00:00", 0, ""},
     platform::kRegionPrivate},
    {"a library's code, at an offset into its file",
     "564cc98ef000-564cc98f4000 r-xp 00002000 fe:00 247134                     /usr/bin/cat",
     {0x564cc98ef000, 0x564cc98f4000, "r-xp", 0x2000, "fe:00", 247134, "/usr/bin/cat"},
     platform::kRegionImage},
};

// Runs each case through parseLine, then hands the parsed line to regionType, so a wrong type with
// correct fields points at regionType.
TEST(MapsLine, RecordedLinesGiveTheirFields) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Zeroed anew for each case, so a field the parser leaves unset cannot pass on the value of
    // the case before.
    Line line{};
    ASSERT_TRUE(platform::maps::parseLine(c.text, &line));
    EXPECT_EQ(line.start, c.expected.start);
    EXPECT_EQ(line.end, c.expected.end);
    EXPECT_EQ(line.perms, c.expected.perms);
    // Offset and inode sit in different bases: "02040000" is hex and gives 0x2040000, while "2061"
    // is decimal.
    EXPECT_EQ(line.offset, c.expected.offset);
    // The device is still text here, as "fe:00"; parseMaps is what turns it into a number.
    EXPECT_EQ(line.device, c.expected.device);
    EXPECT_EQ(line.inode, c.expected.inode);
    // The path loses the padding before it but keeps its inner spaces and the " (deleted)" ending,
    // which is dropped only when a region's name is made.
    EXPECT_EQ(line.path, c.expected.path);
    EXPECT_EQ(platform::maps::regionType(line), c.type);
  }
}

// A region's name is the last component of its path without the " (deleted)" ending:
// "/dev/shm/dolphin-emu.43 (deleted)" gives "dolphin-emu.43". "[vsyscall]" is a path with no file
// behind it, so it gives an empty name.
TEST(MapsLine, RegionsNameTheFilesTheyMap) {
  // kCases' order: memory that no file backs has no name, whatever its path.
  const char* const names[] = {"",
                               "Load Textures.bin",
                               "Load Textures.bin",
                               "memfd:guest-memory",
                               "dolphin-emu.43",
                               "",
                               "",
                               "cat"};
  // Checked before the loop, which indexes both arrays with one counter: a case added without its
  // name stops here instead of reading past the end of names.
  ASSERT_EQ(std::size(names), std::size(kCases));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].why);
    std::vector<Region> regions;
    ASSERT_TRUE(platform::maps::parseMaps(kCases[i].text, &regions));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].objectName, names[i]);
  }
}

// One line has to meet every condition at once: shared, writable, backed by a file, and with a
// last path component that starts with the prefix. The refused texts each miss one of these,
// except the purely anonymous one.
TEST(MapsText, TellsAWritableSharedViewOfANamedObject) {
  const char* const shm = "00:1f 6                          /dev/shm/dolphin-emu.43 (deleted)\n";
  // Only the permissions vary, so the first three cases differ in nothing else about the object's
  // line.
  const auto line = [&](const char* perms) {
    return std::string("7f0224000000-7f0226000000 ") + perms + " 00000000 " + shm;
  };
  // Ends in a line break so that it can stand before and after the object's line: the match must
  // be found when it is neither first nor last.
  const std::string anonymous = "7ff63a762000-7ff63a826000 rw-p 00000000 00:00 0 \n";
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {anonymous + line("rw-s") + anonymous, true},
      {line("r--s"), false},  // a reader's view, such as quellor's own
      {line("rw-p"), false},
      {"7f0224000000-7f0226000000 rw-s 00000000 00:1f 6 /dev/shm/dolphin-emu.43/x\n", false},
      {"7f0224000000-7f0226000000 rw-s 00000000 00:1f 6 /dev/shm/old-dolphin-emu.43\n", false},
      {"7f0224000000-7f0226000000 rw-s 00000000 00:00 0 dolphin-emu.43\n", false},  // no file
      {anonymous, false},
  };
  for (const auto& c : cases) {
    // The prefix is held against the start of the last component: "dolphin-emu.43/x" ends in "x",
    // and "old-dolphin-emu.43" has the prefix only further in.
    EXPECT_EQ(platform::maps::mapsWritableObjectNamed(c.text, "dolphin-emu."), c.found) << c.text;
  }
}

// parseLine takes a line whole or not at all. The numeric limits are those of 64 bits: 17 hex
// digits starting with 1 are 2^64, one more than fits, and the twenty nines exceed
// 18446744073709551615.
TEST(MapsLine, MalformedLinesAreRefused) {
  const std::string_view malformed[] = {
      "",
      "40000000 42000000 rw-s 00000000 00:01 2061",                    // no dash in the range
      "42000000-40000000 rw-s 00000000 00:01 2061",                    // end below start
      "40000000-40000000 rw-s 00000000 00:01 2061",                    // empty range
      "4000g000-42000000 rw-s 00000000 00:01 2061",                    // not hex
      "-42000000 rw-s 00000000 00:01 2061",                            // no start
      "40000000-42000000 rw-x 00000000 00:01 2061",                    // neither private nor shared
      "40000000-42000000 rw-ss 00000000 00:01 2061",                   // perms too long
      "40000000-42000000  rw-s 00000000 00:01 2061",                   // an empty field
      "40000000-42000000 rw-s 00000000 00:01",                         // no inode
      "40000000-42000000 rw-s 00000000 00:01 20x1",                    // inode not decimal
      "40000000-42000000 rw-s 00000000 00:01 99999999999999999999",    // inode overflows
      "40000000-42000000 rw-s",                                        // cut short
      "10000000000000000-10000000000000001 rw-s 00000000 00:01 2061",  // 17 hex digits
  };
  for (const std::string_view text : malformed) {
    Line line{};
    // The quotes make the empty text visible in a failure message.
    EXPECT_FALSE(platform::maps::parseLine(text, &line)) << '"' << text << '"';
  }
}

TEST(MapsText, EveryLineInOrderOrNone) {
  // Starts with a stale region: were parseMaps to append instead of replace, the count below would
  // be 4, not 3.
  std::vector<Region> mappings{{1, 2, 3, false, 4, 5, 6, {}}};
  ASSERT_TRUE(platform::maps::parseMaps(
      "10000000-10001000 rw-p 00000000 00:00 0 \n"
      "40000000-42000000 rw-s 00000000 00:01 2061      /memfd:guest-memory (deleted)\n"
      "7f34a0f52000-7f34a0f53000 r--p 00000000 fe:00 10993777   /tmp/a b.bin\n",
      &mappings));
  ASSERT_EQ(mappings.size(), 3u);
  EXPECT_EQ(mappings[0].base, 0x10000000u);
  EXPECT_EQ(mappings[0].type, platform::kRegionPrivate);
  EXPECT_EQ(mappings[1].base + mappings[1].size, 0x42000000u);
  EXPECT_EQ(mappings[1].type, platform::kRegionMapped);
  // Read-only and not executable, yet an image: being a private mapping of a file decides it.
  EXPECT_EQ(mappings[2].type, platform::kRegionImage);
  // The object each maps: its device (major above minor) and inode.
  EXPECT_EQ(mappings[1].objectDevice, 0x1u);
  EXPECT_EQ(mappings[1].objectInode, 2061u);
  // "fe:00" has major 0xfe in the upper 32 bits and minor 0 in the lower. The 64-bit type is
  // needed, as shifting a plain int by 32 is undefined.
  EXPECT_EQ(mappings[2].objectDevice, std::uint64_t{0xfe} << 32);
  EXPECT_EQ(mappings[2].objectInode, 10993777u);
  // A device that is not major:minor in hex makes the text unreadable.
  EXPECT_FALSE(platform::maps::parseMaps("40000000-42000000 rw-s 00000000 0001 2061", &mappings));

  // The last line needs no line break; an empty text (an exited process's)
  // gives no mappings.
  ASSERT_TRUE(platform::maps::parseMaps("40000000-42000000 rw-s 00000000 00:01 2061", &mappings));
  EXPECT_EQ(mappings.size(), 1u);
  // The vector still holds one region from the parse above, so this also shows that an empty text
  // clears it.
  ASSERT_TRUE(platform::maps::parseMaps("", &mappings));
  EXPECT_TRUE(mappings.empty());

  // One bad line, even a blank one between good ones, fails the whole text.
  EXPECT_FALSE(platform::maps::parseMaps(
      "10000000-10001000 rw-p 00000000 00:00 0\n\n40000000-42000000 rw-s 00000000 00:01 2061\n",
      &mappings));
  EXPECT_FALSE(
      platform::maps::parseMaps("10000000-10001000 rw-p 00000000 00:00 0\ngarbage\n", &mappings));
}

TEST(MapsText, RecordedEmulatorMapsKeepEachViewsOffset) {
  // At launch: the region at 0x2040000, RAM from offset 0 above it, and the
  // small region at 0x2000000.
  std::vector<Region> mappings;
  ASSERT_TRUE(platform::maps::parseMaps(recordedMaps("gamecube-launch.maps"), &mappings));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> views;
  for (const Region& m : mappings) {
    // Keeps the shared file views alone, in the order of the text.
    if (m.type == platform::kRegionMapped) views.emplace_back(m.base, m.objectOffsetBytes);
  }
  // Comparing whole lists catches a missing, extra or reordered view. The second view starts
  // 0x2000000 above the first but has offset 0, so an offset cannot be worked out from the
  // addresses.
  EXPECT_EQ(views,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                {0x7f0224000000, 0x2040000}, {0x7f0226000000, 0}, {0x7f0245b01000, 0x2000000}}));
  for (const char* name : {"gamecube-fastmem.maps", "gamecube-no-fastmem.maps",
                           "gamecube-interpreter.maps", "wii-launch.maps", "wii-fastmem.maps"}) {
    EXPECT_TRUE(platform::maps::parseMaps(recordedMaps(name), &mappings)) << name;
    // An empty text parses successfully too, so success alone would not show that the recording
    // held any lines.
    EXPECT_FALSE(mappings.empty()) << name;
  }
}

TEST(MapsRegions, EachMappingIsOneCommittedRegionAndGapsAreNotListed) {
  std::vector<Region> regions;
  ASSERT_TRUE(platform::maps::parseMaps(
      "10000000-10004000 rw-p 00000000 00:00 0\n"
      "40000000-42000000 rw-s 02040000 00:1f 6     /dev/shm/dolphin-emu.43 (deleted)\n"
      "42000000-44000000 rw-s 00000000 00:1f 6     /dev/shm/dolphin-emu.43 (deleted)\n",
      &regions));
  // Three lines, three regions: listing the gap from 0x10004000 to 0x40000000 would give more, and
  // joining the two adjacent views would give fewer.
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].base, 0x10000000u);
  EXPECT_EQ(regions[0].size, 0x4000u);
  EXPECT_TRUE(regions[0].committed);
  EXPECT_EQ(regions[0].objectOffsetBytes, 0u);
  // Adjacent views of one object stay apart, each with its own offset.
  EXPECT_EQ(regions[1].base, 0x40000000u);
  EXPECT_EQ(regions[1].size, 0x2000000u);
  EXPECT_TRUE(regions[1].committed);
  EXPECT_EQ(regions[1].objectOffsetBytes, 0x2040000u);
  EXPECT_EQ(regions[2].base, 0x42000000u);
  // Joined to the view below it, this address would seem to lie at offset 0x2040000 + 0x2000000 =
  // 0x4040000 of the object, when it is really at 0.
  EXPECT_EQ(regions[2].objectOffsetBytes, 0u);
}

}  // namespace
