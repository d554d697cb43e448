#include "emulator_discovery.h"

#include <string>
#include <vector>

namespace {

constexpr std::size_t kInitialCapacityIds = 1024;
constexpr std::size_t kInitialPathBytes = 256;
// Far beyond any real path (Windows stops at 32767 UTF-16 units); a process
// that reports a longer one is skipped rather than grown forever.
constexpr std::size_t kMaxPathBytes = 1 << 17;

// The whole process list: asks again with a larger array while the
// platform fills the one it was given.
bool listAllProcesses(std::vector<platform::ProcessId>* ids) {
  std::size_t capacityIds = kInitialCapacityIds;
  for (;;) {
    ids->resize(capacityIds);
    std::size_t listedIds = 0;
    if (!platform::listProcesses(ids->data(), capacityIds, &listedIds)) {
      return false;
    }
    if (listedIds < capacityIds) {
      ids->resize(listedIds);
      return true;
    }
    capacityIds *= 2;
  }
}

// The whole executable path, grown until the platform no longer fills the
// buffer; false when it can't be read.
bool readExecutablePath(platform::ProcessHandle process, std::string* path) {
  for (std::size_t capacityBytes = kInitialPathBytes; capacityBytes <= kMaxPathBytes;
       capacityBytes *= 2) {
    std::vector<char> buffer(capacityBytes);
    const std::size_t length = platform::executablePath(process, buffer.data(), capacityBytes);
    if (length == 0) return false;
    if (length + 1 < capacityBytes) {
      path->assign(buffer.data(), length);
      return true;
    }
  }
  return false;
}

// Whether the region is a view of the guest memory: the emulator maps a
// region of the same size from further into the same object (zero-filled
// for a GameCube program); Linux places that view below the guest memory's,
// and only the offset tells them apart.
bool isGuestMemoryView(const platform::Region& region) {
  return region.committed && region.size == kGuestMemorySize &&
         (region.type & platform::kRegionMapped) != 0 && region.objectOffsetBytes == 0;
}

// The lowest view of the guest memory among regions, or null: the one loop
// that both memory searches start from.
const platform::Region* lowestGuestMemoryView(const std::vector<platform::Region>& regions) {
  for (const platform::Region& region : regions) {
    if (isGuestMemoryView(region)) return &region;
  }
  return nullptr;
}

}  // namespace

bool isEmulatorPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kNativeName = "dolphin-emu";
  return path.find("Dolphin.exe") != std::string_view::npos ||
         name.substr(0, kNativeName.size()) == kNativeName;
}

namespace {

// A search's failure: no process is held.
EmulatorSearch notFound(SearchOutcome outcome, platform::ProcessId id = 0) {
  return {outcome, platform::kNullProcess, id};
}

// The first emulator listed from ids[*next] on, or kNoEmulator; *next moves
// past it.
EmulatorSearch nextEmulator(const std::vector<platform::ProcessId>& ids, std::size_t* next) {
  std::string path;
  while (*next < ids.size()) {
    const platform::ProcessId id = ids[(*next)++];
    const platform::ProcessHandle process = platform::openProcess(id);
    if (process == platform::kNullProcess) continue;
    // A process with no readable path (a system process, one still starting
    // or already gone) is not the emulator; it must not hide one listed later.
    if (readExecutablePath(process, &path) && isEmulatorPath(path)) {
      return {SearchOutcome::kFound, process, id};
    }
    platform::closeProcess(process);
  }
  return notFound(SearchOutcome::kNoEmulator);
}

}  // namespace

EmulatorSearch findEmulatorProcess() {
  std::vector<platform::ProcessId> ids;
  if (!listAllProcesses(&ids)) return notFound(SearchOutcome::kNoProcessList);
  std::size_t next = 0;
  return nextEmulator(ids, &next);
}

EmulatorSearch findEmulatorWithGuestMemory(GuestMemories* memories) {
  std::vector<platform::ProcessId> ids;
  if (!listAllProcesses(&ids)) return notFound(SearchOutcome::kNoProcessList);
  EmulatorSearch failure = notFound(SearchOutcome::kNoEmulator);
  std::size_t next = 0;
  for (;;) {
    const EmulatorSearch found = nextEmulator(ids, &next);
    if (found.outcome != SearchOutcome::kFound) return failure;
    // The first emulator met names the failure, should none hold any.
    if (failure.outcome == SearchOutcome::kNoEmulator) {
      failure = notFound(SearchOutcome::kNoGuestMemoryInAny, found.id);
    }
    *memories = findGuestMemories(found.process);
    if (memories->mem1 >= 0) return found;
    platform::closeProcess(found.process);
  }
}

EmulatorSearch openEmulatorProcess(platform::ProcessId id) {
  const platform::ProcessHandle process = platform::openProcess(id);
  if (process == platform::kNullProcess) return notFound(SearchOutcome::kNotOpened);
  std::string path;
  if (readExecutablePath(process, &path) && isEmulatorPath(path)) {
    return {SearchOutcome::kFound, process, id};
  }
  platform::closeProcess(process);
  return notFound(SearchOutcome::kNoEmulator);
}

std::int64_t findGuestMemory(platform::ProcessHandle process) {
  std::vector<platform::Region> regions;
  platform::listRegions(process, &regions);
  const platform::Region* mem1 = lowestGuestMemoryView(regions);
  if (mem1 == nullptr || !platform::mapViews(process, mem1, 1).readable) return kNoGuestMemory;
  return static_cast<std::int64_t>(mem1->base);
}

GuestMemories findGuestMemories(platform::ProcessHandle process) {
  std::vector<platform::Region> regions;
  platform::listRegions(process, &regions);
  GuestMemories found{kNoGuestMemory, kNoGuestMemory};
  const platform::Region* mem1 = lowestGuestMemoryView(regions);
  if (mem1 == nullptr) return found;
  // The emulator maps MEM2 from further into the object that holds MEM1,
  // several times over with fastmem; the lowest view serves.
  platform::Region views[2] = {*mem1, {}};
  std::size_t viewCount = 1;
  for (const platform::Region& region : regions) {
    if (region.committed && region.size == kSecondMemorySize &&
        (region.type & platform::kRegionMapped) != 0 && region.objectDevice == mem1->objectDevice &&
        region.objectInode == mem1->objectInode) {
      views[viewCount++] = region;
      break;
    }
  }
  if (!platform::mapViews(process, views, viewCount).readable) return found;
  found.mem1 = static_cast<std::int64_t>(views[0].base);
  if (viewCount == 2) found.mem2 = static_cast<std::int64_t>(views[1].base);
  return found;
}
