#include "emulator_discovery.h"

#include <algorithm>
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
constexpr std::string_view kEmulatorObjectPrefix = "dolphin-emu.";
}  // namespace

bool isEmulatorObjectName(std::string_view name) {
  return name.substr(0, kEmulatorObjectPrefix.size()) == kEmulatorObjectPrefix;
}

namespace {

// A search's failure: no process is held.
EmulatorSearch notFound(SearchOutcome outcome, platform::ProcessId id = 0) {
  return {outcome, platform::kNullProcess, id};
}

// Whether the process is an emulator by its path. A process with no
// readable path (a system process, one still starting or already gone) is
// not.
bool hasEmulatorPath(platform::ProcessHandle process) {
  std::string path;
  return readExecutablePath(process, &path) && isEmulatorPath(path);
}

// The first emulator listed from ids[*next] on, or kNoEmulator; *next moves
// past it.
EmulatorSearch nextEmulator(const std::vector<platform::ProcessId>& ids, std::size_t* next) {
  while (*next < ids.size()) {
    const platform::ProcessId id = ids[(*next)++];
    const platform::ProcessHandle process = platform::openProcess(id);
    if (process == platform::kNullProcess) continue;
    // One that isn't must not hide one listed later.
    if (hasEmulatorPath(process)) {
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

namespace {

// The lowest view of the emulator's memory object among regions, from its
// start, or null.
const platform::Region* emulatorObjectView(const std::vector<platform::Region>& regions) {
  for (const platform::Region& region : regions) {
    if (region.committed && (region.type & platform::kRegionMapped) != 0 &&
        region.objectOffsetBytes == 0 && isEmulatorObjectName(region.objectName)) {
      return &region;
    }
  }
  return nullptr;
}

// Its own: a process that reads the emulator's object (quellor's host)
// maps it read-only.
bool holdsEmulatorObject(platform::ProcessHandle process) {
  return platform::mapsWritableObjectNamed(process, kEmulatorObjectPrefix);
}

}  // namespace

EmulatorSearch findEmulatorWithGuestMemory(GuestMemories* memories) {
  std::vector<platform::ProcessId> ids;
  if (!listAllProcesses(&ids)) return notFound(SearchOutcome::kNoProcessList);
  EmulatorSearch failure = notFound(SearchOutcome::kNoEmulator);
  std::size_t next = 0;
  for (;;) {
    const EmulatorSearch found = nextEmulator(ids, &next);
    if (found.outcome != SearchOutcome::kFound) break;
    // The first emulator met names the failure, should none hold any.
    if (failure.outcome == SearchOutcome::kNoEmulator) {
      failure = notFound(SearchOutcome::kNoGuestMemoryInAny, found.id);
    }
    *memories = findGuestMemories(found.process);
    if (memories->mem1 >= 0) return found;
    platform::closeProcess(found.process);
  }
  // A renamed emulator is known by its memory object, where the platform
  // names objects: every other process's regions are read only then.
  if (!platform::kRegionsNameObjects) return failure;
  for (const platform::ProcessId id : ids) {
    const platform::ProcessHandle process = platform::openProcess(id);
    if (process == platform::kNullProcess) continue;
    if (!hasEmulatorPath(process) && holdsEmulatorObject(process)) {
      *memories = findGuestMemories(process);
      if (memories->mem1 >= 0) return {SearchOutcome::kFound, process, id};
      if (failure.outcome == SearchOutcome::kNoEmulator) {
        failure = notFound(SearchOutcome::kNoGuestMemoryInAny, id);
      }
    }
    platform::closeProcess(process);
  }
  return failure;
}

EmulatorSearch openTrackedProcess(platform::ProcessId id) {
  const platform::ProcessHandle process = platform::openProcess(id);
  if (process == platform::kNullProcess) return notFound(SearchOutcome::kNotOpened);
  if (hasEmulatorPath(process) || holdsEmulatorObject(process)) {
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

namespace {

// One memory's views in an object: the smallest size (the memory's exact
// size) and the lowest of the largest (the one to read it through).
struct MemoryViews {
  std::uint64_t smallestBytes = 0;
  const platform::Region* largest = nullptr;
  void add(const platform::Region& view) {
    if (smallestBytes == 0 || view.size < smallestBytes) smallestBytes = view.size;
    if (largest == nullptr || view.size > largest->size) largest = &view;
  }
};

bool isViewOf(const platform::Region& region, const platform::Region& object) {
  return region.committed && (region.type & platform::kRegionMapped) != 0 &&
         region.objectDevice == object.objectDevice && region.objectInode == object.objectInode;
}

// The memories in the emulator's object, of which object is a view.
GuestMemories memoriesOfObject(platform::ProcessHandle process,
                               const std::vector<platform::Region>& regions,
                               const platform::Region& object) {
  MemoryViews mem1, mem2;
  for (const platform::Region& region : regions) {
    if (isViewOf(region, object) && region.objectOffsetBytes == 0 &&
        region.size >= kRealGuestMemorySize && region.size <= kLargestMemorySize) {
      mem1.add(region);
    }
  }
  if (mem1.largest == nullptr) return kNoGuestMemories;
  // MEM2 lies beyond MEM1's views in the object; smaller views there are a
  // GameCube program's (zero-filled) and the guest's cache.
  for (const platform::Region& region : regions) {
    if (isViewOf(region, object) && region.objectOffsetBytes >= mem1.largest->size &&
        region.size >= kSecondMemorySize && region.size <= kLargestMemorySize) {
      mem2.add(region);
    }
  }
  platform::Region views[2] = {*mem1.largest, {}};
  std::size_t viewCount = 1;
  if (mem2.largest != nullptr) views[viewCount++] = *mem2.largest;
  if (!platform::mapViews(process, views, viewCount).readable) return kNoGuestMemories;
  GuestMemories found = kNoGuestMemories;
  found.mem1 = static_cast<std::int64_t>(mem1.largest->base);
  found.mem1Bytes = std::min(std::max(mem1.smallestBytes, kGuestMemorySize), mem1.largest->size);
  if (mem2.largest != nullptr) {
    found.mem2 = static_cast<std::int64_t>(mem2.largest->base);
    found.mem2Bytes = mem2.smallestBytes;
  }
  return found;
}

}  // namespace

GuestMemories findGuestMemories(platform::ProcessHandle process) {
  std::vector<platform::Region> regions;
  platform::listRegions(process, &regions);
  if (const platform::Region* object = emulatorObjectView(regions)) {
    return memoriesOfObject(process, regions, *object);
  }
  const platform::Region* mem1 = lowestGuestMemoryView(regions);
  if (mem1 == nullptr) return kNoGuestMemories;
  // The emulator maps MEM2 from further into the object that holds MEM1,
  // several times over with fastmem; the lowest view serves.
  platform::Region views[2] = {*mem1, {}};
  std::size_t viewCount = 1;
  for (const platform::Region& region : regions) {
    if (region.size == kSecondMemorySize && isViewOf(region, *mem1)) {
      views[viewCount++] = region;
      break;
    }
  }
  if (!platform::mapViews(process, views, viewCount).readable) return kNoGuestMemories;
  GuestMemories found = kNoGuestMemories;
  found.mem1 = static_cast<std::int64_t>(views[0].base);
  found.mem1Bytes = kGuestMemorySize;
  if (viewCount == 2) {
    found.mem2 = static_cast<std::int64_t>(views[1].base);
    found.mem2Bytes = kSecondMemorySize;
  }
  return found;
}
