// The process search over a scripted platform, for what no real process on
// Linux can show: paths that can't be read, a list that can't be had, and
// exactly where the list and the path buffers must grow. The emulator-name
// rule over the table of paths that lib/emulators.js's copy is checked
// against too. And the region search over address spaces recorded from the
// emulator (test/data/maps), in each of the forms it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/maps_linux.h"
#include "search/emulator_discovery.h"
#include "test/native/recorded_maps.h"

namespace {

struct FakeProcess {
  bool opens = true;
  std::optional<std::string> path;
  std::optional<std::vector<platform::Region>> regions;  // else every process's
};

struct FakeSystem {
  bool listFails = false;
  std::vector<FakeProcess> processes;
  std::vector<platform::ProcessId> opened;
  std::set<platform::ProcessHandle> open;
  std::vector<platform::Region> regions;      // every process's
  bool readable = true;                       // what mapViews answers
  std::vector<platform::Region> mappedViews;  // what it was given last
};

FakeSystem fake;

// Identifiers are positions in the list, handles are identifiers + 1.
const FakeProcess* processOf(platform::ProcessHandle handle) {
  if (fake.open.count(handle) == 0) return nullptr;
  return &fake.processes[static_cast<std::size_t>(handle - 1)];
}

}  // namespace

namespace platform {

bool listProcesses(ProcessId* ids, std::size_t capacity, std::size_t* count) {
  if (fake.listFails) return false;
  *count = std::min(capacity, fake.processes.size());
  for (std::size_t i = 0; i < *count; ++i) ids[i] = static_cast<ProcessId>(i);
  return true;
}

ProcessHandle openProcess(ProcessId id) {
  fake.opened.push_back(id);
  if (!fake.processes.at(id).opens) return kNullProcess;
  fake.open.insert(id + 1);
  return id + 1;
}

void closeProcess(ProcessHandle process) { EXPECT_EQ(fake.open.erase(process), 1u); }

// Cuts a long path to fit, as GetModuleFileNameExA does.
std::size_t executablePath(ProcessHandle process, char* buffer, std::size_t capacity) {
  const FakeProcess* entry = processOf(process);
  if (entry == nullptr || !entry->path) return 0;
  const std::size_t length = std::min(entry->path->size(), capacity - 1);
  std::memcpy(buffer, entry->path->data(), length);
  buffer[length] = '\0';
  return length;
}

void listRegions(ProcessHandle process, std::vector<Region>* regions) {
  const FakeProcess* entry = processOf(process);
  *regions = entry != nullptr && entry->regions ? *entry->regions : fake.regions;
}

const bool kRegionsNameObjects = true;

// The scripted regions have no permissions: every view of them is the
// process's own.
bool mapsWritableObjectNamed(ProcessHandle process, std::string_view namePrefix) {
  std::vector<Region> regions;
  listRegions(process, &regions);
  return std::any_of(regions.begin(), regions.end(), [&](const Region& region) {
    return region.type == kRegionMapped &&
           region.objectName.substr(0, namePrefix.size()) == namePrefix;
  });
}

ReadWay mapViews(ProcessHandle, const Region* views, std::size_t count) {
  fake.mappedViews.assign(views, views + count);
  return {false, fake.readable, fake.readable ? "" : "refused"};
}

ReadWay readWay(ProcessHandle) { return {false, fake.readable, ""}; }

}  // namespace platform

namespace {

const std::string kEmulator = "C:\\Games\\Dolphin-x64\\Dolphin.exe";

class ProcessSearch : public testing::Test {
 protected:
  void SetUp() override { fake = FakeSystem(); }
  void TearDown() override {
    // Only the handle that the search returns stays open.
    EXPECT_LE(fake.open.size(), 1u);
  }
  static void add(std::optional<std::string> path, bool opens = true,
                  std::optional<std::vector<platform::Region>> regions = std::nullopt) {
    fake.processes.push_back(FakeProcess{opens, std::move(path), std::move(regions)});
  }
  static platform::ProcessHandle handleOf(std::size_t index) {
    return static_cast<platform::ProcessHandle>(index + 1);
  }
};

TEST_F(ProcessSearch, FailsWhenTheListCanNotBeHad) {
  fake.listFails = true;
  const EmulatorSearch found = findEmulatorProcess();
  EXPECT_EQ(found.outcome, SearchOutcome::kNoProcessList);
  EXPECT_EQ(found.process, platform::kNullProcess);
}

TEST_F(ProcessSearch, ReportsNoEmulatorAndClosesWhatItOpened) {
  add("C:\\Windows\\explorer.exe");
  add("C:\\Games\\dolphin.exe");  // the match is case-sensitive
  add(std::nullopt);
  const EmulatorSearch found = findEmulatorProcess();
  EXPECT_EQ(found.outcome, SearchOutcome::kNoEmulator);
  EXPECT_EQ(found.process, platform::kNullProcess);
  EXPECT_TRUE(fake.open.empty());
}

TEST_F(ProcessSearch, SkipsProcessesThatDoNotOpenOrHaveNoReadablePath) {
  add("C:\\Windows\\System32\\smss.exe", false);
  add(std::nullopt);  // opens, but its path can't be read
  add(kEmulator);
  EXPECT_EQ(findEmulatorProcess().process, handleOf(2));
}

TEST_F(ProcessSearch, TakesTheFirstListedEmulatorAndOpensNoLaterProcess) {
  add("C:\\Windows\\explorer.exe");
  add("D:\\Dolphin.exe\\Binary\\emulator.exe");
  add(kEmulator);
  const EmulatorSearch found = findEmulatorProcess();
  EXPECT_EQ(found.outcome, SearchOutcome::kFound);
  EXPECT_EQ(found.process, handleOf(1));
  EXPECT_EQ(found.id, 1u);
  EXPECT_EQ(fake.opened, (std::vector<platform::ProcessId>{0, 1}));
}

TEST_F(ProcessSearch, SeesTheWholeProcessListHoweverLong) {
  for (const std::size_t count : {1023, 1024, 1025, 2048, 5000}) {
    SetUp();
    for (std::size_t i = 1; i < count; ++i) add("C:\\Windows\\svchost.exe");
    add(kEmulator);
    EXPECT_EQ(findEmulatorProcess().process, handleOf(count - 1)) << count << " processes";
    platform::closeProcess(handleOf(count - 1));
  }
}

TEST_F(ProcessSearch, SeesTheWholePathHoweverLong) {
  const std::string name = "\\Dolphin.exe";
  for (const std::size_t length : {254, 255, 256, 257, 511, 512, 1000, 32767}) {
    SetUp();
    add("C:\\" + std::string(length - 3 - name.size(), 'd') + name);
    EXPECT_EQ(findEmulatorProcess().process, handleOf(0)) << "a path of " << length << " bytes";
    platform::closeProcess(handleOf(0));
  }
}

TEST_F(ProcessSearch, ForGuestMemoryNamesTheFirstEmulatorMetWhenNoneHoldsAny) {
  add("C:\\Windows\\explorer.exe");
  add(kEmulator);
  add(kEmulator);
  GuestMemories memories{};
  EmulatorSearch found = findEmulatorWithGuestMemory(&memories);
  EXPECT_EQ(found.outcome, SearchOutcome::kNoGuestMemoryInAny);
  EXPECT_EQ(found.process, platform::kNullProcess);
  EXPECT_EQ(found.id, 1u);
  // Then every process again, for one that holds the emulator's object.
  EXPECT_EQ(fake.opened, (std::vector<platform::ProcessId>{0, 1, 2, 0, 1, 2}));
  EXPECT_TRUE(fake.open.empty());
  // Every process holds this one's guest memory: the first emulator is taken.
  fake.regions = {{0x40000000, 0x2000000, platform::kRegionMapped, true, 0, 1, 9, {}}};
  found = findEmulatorWithGuestMemory(&memories);
  EXPECT_EQ(found.outcome, SearchOutcome::kFound);
  EXPECT_EQ(found.process, handleOf(1));
  EXPECT_EQ(found.id, 1u);
  EXPECT_EQ(memories.mem1, 0x40000000);
  platform::closeProcess(found.process);
}

// The emulator's memory object, as a renamed emulator holds it, and
// another program's shared memory.
const std::vector<platform::Region> kEmulatorObject = {
    {0x40000000, 0x2000000, platform::kRegionMapped, true, 0, 1, 9, "dolphin-emu.4242"}};
const std::vector<platform::Region> kOtherObject = {
    {0x40000000, 0x2000000, platform::kRegionMapped, true, 0, 1, 8, "pulse-shm-1"}};

TEST_F(ProcessSearch, OpensTheGivenProcessOnlyIfItIsAnEmulatorByPathOrObject) {
  add("C:\\Windows\\System32\\smss.exe", false);
  add("/usr/bin/pulseaudio", true, kOtherObject);
  add(kEmulator, true, std::vector<platform::Region>());
  add("/app/bin/AppRun.wrapped", true, kEmulatorObject);
  const struct {
    platform::ProcessId id;
    SearchOutcome outcome;
  } cases[] = {{0, SearchOutcome::kNotOpened},
               {1, SearchOutcome::kNoEmulator},
               {2, SearchOutcome::kFound},
               {3, SearchOutcome::kFound}};
  for (const auto& c : cases) {
    const EmulatorSearch found = openTrackedProcess(c.id);
    EXPECT_EQ(found.outcome, c.outcome) << c.id;
    EXPECT_EQ(found.process, c.outcome == SearchOutcome::kFound ? handleOf(c.id) : 0) << c.id;
    if (found.process != platform::kNullProcess) platform::closeProcess(found.process);
  }
}

TEST_F(ProcessSearch, TakesAProcessThatHoldsTheEmulatorsObjectOnlyWhenNoEmulatorByPathHoldsMemory) {
  add("/usr/bin/pulseaudio", true, kOtherObject);
  add("/app/bin/AppRun.wrapped", true, kEmulatorObject);
  add("/usr/games/dolphin-emu", true, std::vector<platform::Region>());  // no game
  GuestMemories memories{};
  EmulatorSearch found = findEmulatorWithGuestMemory(&memories);
  EXPECT_EQ(found.outcome, SearchOutcome::kFound);
  EXPECT_EQ(found.process, handleOf(1));
  EXPECT_EQ(memories.mem1, 0x40000000);
  EXPECT_EQ(memories.mem1Bytes, 0x2000000u);
  platform::closeProcess(found.process);
  // One by its path that holds memory comes first, though listed later.
  fake.processes[2].regions = kOtherObject;
  found = findEmulatorWithGuestMemory(&memories);
  EXPECT_EQ(found.process, handleOf(2));
  platform::closeProcess(found.process);
  // Neither holds any: the emulator by its path names the failure.
  fake.processes[1].regions = std::vector<platform::Region>();
  fake.processes[2].regions = std::vector<platform::Region>();
  found = findEmulatorWithGuestMemory(&memories);
  EXPECT_EQ(found.outcome, SearchOutcome::kNoGuestMemoryInAny);
  EXPECT_EQ(found.id, 2u);
}

TEST(EmulatorPath, AsTheSharedTableSays) {
  const std::string source = __FILE__;
  std::ifstream table(source.substr(0, source.rfind('/') + 1) + "../data/emulator-paths.txt");
  ASSERT_TRUE(table.is_open());
  std::size_t cases = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string answer = line.substr(0, space);
    ASSERT_TRUE(space != std::string::npos && (answer == "yes" || answer == "no")) << line;
    const std::string path = line.substr(space + 1);
    EXPECT_EQ(isEmulatorPath(path), answer == "yes") << '"' << path << '"';
    ++cases;
  }
  EXPECT_GT(cases, 0u);
}

TEST(GuestMemorySearch, TakesTheViewOfRamInEachRecordedLayout) {
  // The emulator's shared memory holds RAM at offset 0 and a region of 32
  // MiB (a GameCube program's, zero-filled) or 64 MiB (a Wii program's) at
  // 0x2040000. At launch it maps RAM and then that region, which Linux
  // places lower; with fastmem an arena with further views of both follows.
  // With the emulator's memory size override, MEM1 has an exact view
  // beside views rounded up to a power of two, and MEM2 (or the GameCube
  // program's region) lies beyond the rounded size; the three functions'
  // search finds no view of exactly 32 MiB there.
  constexpr std::uint64_t k32MiB = 0x2000000, k48MiB = 0x3000000, k64MiB = 0x4000000;
  const struct {
    const char* recording;
    std::int64_t base;  // the three functions'
    std::int64_t mem1;
    std::uint64_t mem1Bytes;
    std::int64_t mem2;
    std::uint64_t mem2Bytes;
  } cases[] = {
      {"gamecube-launch.maps", 0x7f0226000000, 0x7f0226000000, k32MiB, kNoGuestMemory, 0},
      {"gamecube-no-fastmem.maps", 0x7f7e22000000, 0x7f7e22000000, k32MiB, kNoGuestMemory, 0},
      {"gamecube-interpreter.maps", 0x7f719ddff000, 0x7f719ddff000, k32MiB, kNoGuestMemory, 0},
      // the arena's view of RAM
      {"gamecube-fastmem.maps", 0x7efe20400000, 0x7efe20400000, k32MiB, kNoGuestMemory, 0},
      {"wii-launch.maps", 0x7f0432000000, 0x7f0432000000, k32MiB, 0x7f0428000000, k64MiB},
      // MEM2 is the lowest of the arena's three views of it.
      {"wii-fastmem.maps", 0x7f0026e00000, 0x7f0026e00000, k32MiB, 0x7f0036e00000, k64MiB},
      {"gamecube-mem1-48mib.maps", kNoGuestMemory, 0x7fa2f9600000, k48MiB, kNoGuestMemory, 0},
      {"gamecube-mem1-64mib.maps", kNoGuestMemory, 0x7fdd8ac00000, k64MiB, kNoGuestMemory, 0},
      {"wii-mem1-64mib-mem2-128mib.maps", kNoGuestMemory, 0x7fbfa0000000, k64MiB, 0x7fbfb0000000,
       2 * k64MiB},
      // MEM1 at the override's 24 MiB is the default's 32 MiB.
      {"wii-mem2-96mib.maps", 0x7fe700000000, 0x7fe700000000, k32MiB, 0x7fe710000000, 3 * k32MiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recording);
    const std::string text = recordedMaps(c.recording);
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(platform::maps::parseMaps(text, &fake.regions));
    EXPECT_EQ(findGuestMemory(1), c.base);
    const GuestMemories found = findGuestMemories(1);
    EXPECT_EQ(found.mem1, c.mem1);
    EXPECT_EQ(found.mem1Bytes, c.mem1Bytes);
    EXPECT_EQ(found.mem2, c.mem2);
    EXPECT_EQ(found.mem2Bytes, c.mem2Bytes);
  }
}

TEST(GuestMemorySearch, TakesMem2OnlyFromTheObjectThatHoldsMem1) {
  constexpr std::uint64_t kMem2Bytes = 0x4000000;
  const std::uint32_t mapped = platform::kRegionMapped;
  // base, size, type, committed, offset, device, inode, name (none: the
  // exact sizes' rule)
  fake.regions = {
      {0x10000000, kMem2Bytes, mapped, true, 0x2040000, 1, 7, {}},            // another object
      {0x20000000, kMem2Bytes, platform::kRegionPrivate, true, 0, 1, 9, {}},  // not a view
      {0x30000000, kMem2Bytes, mapped, false, 0x2040000, 1, 9, {}},           // not committed
      {0x38000000, kMem2Bytes + 0x1000, mapped, true, 0x2040000, 1, 9, {}},   // too large
      {0x40000000, 0x2000000, mapped, true, 0, 1, 9, {}},                     // MEM1
      {0x50000000, kMem2Bytes, mapped, true, 0x2040000, 1, 9, {}},
      {0x60000000, kMem2Bytes, mapped, true, 0x2040000, 1, 9, {}},
  };
  GuestMemories found = findGuestMemories(1);
  EXPECT_EQ(found.mem1, 0x40000000);
  EXPECT_EQ(found.mem2, 0x50000000);
  // Both views found are the ones mapped, MEM1 first.
  ASSERT_EQ(fake.mappedViews.size(), 2u);
  EXPECT_EQ(fake.mappedViews[0].base, 0x40000000u);
  EXPECT_EQ(fake.mappedViews[1].base, 0x50000000u);
  // Views that can be read neither way are no guest memory.
  fake.readable = false;
  EXPECT_EQ(findGuestMemories(1).mem1, kNoGuestMemory);
  EXPECT_EQ(findGuestMemory(1), kNoGuestMemory);
  fake.readable = true;
  // No MEM1, no MEM2.
  fake.regions.erase(fake.regions.begin() + 4);
  found = findGuestMemories(1);
  EXPECT_EQ(found.mem1, kNoGuestMemory);
  EXPECT_EQ(found.mem2, kNoGuestMemory);
}

}  // namespace
