// A stand-in for the emulator: a process named Dolphin.exe that holds its
// guest memory as a 32 MiB shared view, for quellor's tests and demo.
//
// Guest memory contents, all multi-byte values big-endian as on the console:
//   0x00-0x05  game code ("GQLE01" unless --game-code says otherwise; an
//              empty one leaves the bytes zero, as before a game writes it)
//   0x06       disc number (--disc, else 0)
//   0x07       revision (--revision, else 0)
//   0x20-0x23  frame counter, incremented every 10 ms while it runs
//   0x40-      each aligned 32-bit word holds its own offset
// All other bytes below 0x40 are zero.
//
// Usage: Dolphin.exe [--layout=NAME] [--mem1=BYTES] [--mem2=BYTES]
//                    [--extra-mappings=N] [--game-code=CODE]
//                    [--disc=N] [--revision=N] [--memfd] [--close-object] [--lease]
//                    [--pointers=SEED]
// Layouts:
//   normal    one view at 0x40000000, the page after it free
//   none      no view
//   oversize  one view of 32 MiB plus one page
//   private   private memory of exactly 32 MiB instead of a view
//   multi     three views; the lowest holds the game code, the others
//             "DECOY1" and "DECOY2"
//   high      one view at 0x100000000000, far above 4 GiB
//   guard     as normal, with a page that can't be read right after the view
//   object    as the emulator holds its memory: one shared object with the
//             guest memory at offset 0 and a zero-filled 32 MiB region at
//             0x2040000, whose view, mapped second, lies where the OS puts
//             later mappings: below the guest memory's on Linux, above on
//             Windows
//   object-wii  as object, with a 64 MiB region, as for a Wii program: its
//             MEM2, each aligned word of which holds its own cached guest
//             address (0x90000000 + its offset), big-endian
//   object-wii-short  as object-wii, with the object ending halfway into
//             MEM2, so that MEM2's upper half can't be read (Linux only:
//             Windows maps no view past the end of its section)
//   reserved  as normal, with a 32 MiB view below it that is reserved, not
//             committed
//   override  as the emulator holds its memory when its memory size
//             override gives MEM1 --mem1 bytes (default 0x2000000) and,
//             with --mem2 (0, the default, for a GameCube program), MEM2
//             that many: one object named "dolphin-emu.PID" (Linux; see
//             addRegionViews for its views), MEM1 from offset 0 at its
//             size rounded up to a power of two, the guest's cache
//             (0x40000 bytes) after it, then MEM2 (filled as object-wii's)
//             or a GameCube program's zero-filled 32 MiB
// --extra-mappings adds N small separate regions below the view.
// Its shared memory objects are files in /dev/shm, unlinked at once, whose
// descriptors stay open, as the emulator keeps its own; --memfd makes them
// memfds; --close-object closes them once the views are mapped.
// --pointers=SEED lays out linked structures for the pointer scan (see
// layOutPointers), placed by SEED.
// It prints "ready pid=PID" and runs until standard input closes. Given the
// line "checksum", it prints "checksum=HEX": FNV-1a over its guest memory
// with the counter left out, so a reader can show that it changed nothing.
// Other lines, each answered "done" or "failed" (Linux only):
//   swap       (object layouts) lets its object go for a new one, as the
//              emulator does for a new game: the new one's views lie
//              0x40000000 higher, game code "SWAP01"; private memory
//              filled with 0xee takes the old views' place, and the old
//              descriptor is closed
//   truncate   shrinks its object to nothing under its views
//   no-access  puts memory that can't be read over its views, as the
//              emulator does first when it closes, and keeps its object
// Hostile ones, each keeping its object's descriptor open (object layouts):
//   flip-fifo  from then on, on a thread of its own and without pause, puts
//              a FIFO no one writes to on its object's descriptor number and
//              the object back (a duplicate at a higher number holds it)
//   protect    makes its views themselves no access (mprotect)
//   unmap      unmaps its views
//   replace    maps a new object over its views, at their addresses, filled
//              as the old with game code "REPL01"
//   exec       answers, then becomes /bin/sleep, its object's descriptor
//              kept open across the exec: it reads no more input
// The counter stops with truncate, no-access, protect, unmap and exec.
// --lease takes a write lease on its object (F_SETLEASE), which it never
// breaks: an open of the object by another process waits for the break,
// until the kernel gives up on it (fs.lease-break-time) (Linux only).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin/memory.h"

namespace {

constexpr std::size_t kGuestSize = 0x2000000;
constexpr std::uint64_t kViewAddress = 0x40000000;
constexpr std::uint64_t kHighViewAddress = 0x100000000000;
constexpr std::uint64_t kExtraMappingsAddress = 0x10000000;
constexpr std::uint64_t kReservedViewAddress = 0x38000000;
// Where the emulator's memory object holds the region after the guest
// memory, and the room each of the object's views gets.
constexpr std::uint64_t kSecondRegionOffset = 0x2040000;
constexpr std::uint64_t kObjectViewSpacing = 0x8000000;
constexpr std::size_t kCounterOffset = 0x20;
constexpr std::size_t kPatternStart = 0x40;
constexpr std::size_t kGameCodeLength = 6;
constexpr std::uint32_t kMem1CachedAddress = 0x80000000;
constexpr std::uint32_t kMem1UncachedAddress = 0xC0000000;
constexpr std::uint32_t kMem2CachedAddress = 0x90000000;
constexpr std::uint64_t kSwapDistance = 0x40000000;
constexpr char kSwappedGameCode[] = "SWAP01";
constexpr char kReplacedGameCode[] = "REPL01";
constexpr unsigned char kOtherMemoryByte = 0xee;
// The override layout: the guest's cache after MEM1, where its views go,
// and how many views the emulator maps of each region at its rounded size
// (one more at the exact size where that differs).
constexpr std::uint64_t kCacheBytes = 0x40000;
constexpr std::uint64_t kOverrideViewsAddress = 0x200000000;
constexpr std::size_t kOverrideRoundedViews = 2;
constexpr std::uint64_t kGuestMemoryFloor = 0x1800000;
constexpr std::uint64_t kOverrideLargest = 0x10000000;

void storeBigEndian32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

void fill(void* memory, std::size_t size, const std::string& gameCode, unsigned char discNumber = 0,
          unsigned char revision = 0) {
  auto* bytes = static_cast<unsigned char*>(memory);
  std::memset(bytes, 0, kPatternStart);
  std::memcpy(bytes, gameCode.data(), gameCode.size());
  bytes[kGameCodeLength] = discNumber;
  bytes[kGameCodeLength + 1] = revision;
  for (std::size_t offset = kPatternStart; offset + 4 <= size; offset += 4) {
    storeBigEndian32(bytes + offset, static_cast<std::uint32_t>(offset));
  }
}

std::uint64_t checksum(const void* memory, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(memory);
  std::uint64_t hash = 0xcbf29ce484222325;
  for (std::size_t i = 0; i < size; ++i) {
    if (i >= kCounterOffset && i < kCounterOffset + 4) continue;
    hash = (hash ^ bytes[i]) * 0x100000001b3;
  }
  return hash;
}

// --pointers=SEED: what a game's memory holds for the pointer scan. The
// arena starts at 0x80400000 (its start kept at 0x80000030, as the
// console's OS keeps it): below it, fixed roots; above it, structures
// placed by SEED, linked from the roots. Chain k (1 to 4) goes from its
// root at 0x80300100 + 0x10 * k through k structures, each linking to the
// next at its own offset (kPointerLinks), to a u32 0x5EED000k at 0x1C in
// the last: the path [..[[ROOT]+0x10]+0x24..]+0x1C, k steps; chain 2's
// root holds its structure's uncached address (0xC...). A fixed word
// at 0x80300200 points 0x40 below chain 4's last structure as SEED 1 places
// it, a coincidence that no other SEED repeats; and 8 MiB from 0x81000000
// hold pseudo-random pointers into MEM1, as a game's heap holds many.
constexpr std::uint32_t kArenaStartAddress = 0x30;
constexpr std::uint32_t kPointerArenaStart = 0x80400000;
constexpr std::uint32_t kPointerRoots = 0x300100;
constexpr std::uint32_t kPointerDecoy = 0x300200;
constexpr std::uint32_t kPointerLinks[] = {0x10, 0x24, 0x8};
constexpr std::uint32_t kPointerTargetOffset = 0x1C;
constexpr std::uint32_t kPointerNoiseStart = 0x1000000;
constexpr std::uint32_t kPointerNoiseBytes = 0x800000;

std::uint32_t pointerStructureOffset(unsigned long seed, std::uint32_t chain, std::uint32_t level) {
  return 0x800000 + chain * 0x100000 + level * 0x10000 + static_cast<std::uint32_t>(seed % 64) * 0x400;
}

void layOutPointers(unsigned char* memory, unsigned long seed) {
  storeBigEndian32(memory + kArenaStartAddress, kPointerArenaStart);
  for (std::uint32_t chain = 1; chain <= 4; ++chain) {
    std::uint32_t link = kPointerRoots + 0x10 * chain;
    for (std::uint32_t level = 0; level < chain; ++level) {
      const std::uint32_t structure = pointerStructureOffset(seed, chain, level);
      const std::uint32_t mirror = chain == 2 && level == 0 ? kMem1UncachedAddress : kMem1CachedAddress;
      storeBigEndian32(memory + link, mirror + structure);
      link = structure + (level + 1 < chain ? kPointerLinks[level] : 0);
    }
    storeBigEndian32(memory + pointerStructureOffset(seed, chain, chain - 1) + kPointerTargetOffset,
                     0x5EED0000 + chain);
  }
  storeBigEndian32(memory + kPointerDecoy,
                   kMem1CachedAddress + pointerStructureOffset(1, 4, 3) - 0x40);
  std::uint32_t state = 0x2545F491;
  for (std::uint32_t at = kPointerNoiseStart; at < kPointerNoiseStart + kPointerNoiseBytes; at += 4) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    storeBigEndian32(memory + at, kMem1CachedAddress + (state % kGuestSize & ~3u));
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "Dolphin.exe stand-in: %s\n", what);
  return 1;
}

// Separate regions that the OS can't merge: readable units between units
// that can't be read.
bool makeExtraMappings(unsigned long count) {
  const std::size_t unit = standin::allocationUnit();
  std::uint64_t address = kExtraMappingsAddress;
  for (unsigned long i = 0; i < count; ++i, address += 2 * unit) {
    if (standin::mapPrivate(address, unit) == nullptr) return false;
    if (standin::mapNoAccess(address + unit, unit) == nullptr) return false;
  }
  return true;
}

void fillSecondMemory(void* memory, std::size_t heldBytes) {
  auto* mem2 = static_cast<unsigned char*>(memory);
  for (std::size_t offset = 0; offset + 4 <= heldBytes; offset += 4) {
    storeBigEndian32(mem2 + offset, kMem2CachedAddress + static_cast<std::uint32_t>(offset));
  }
}

// The object layouts' object and views (views[0] the guest memory's).
struct ObjectLayout {
  std::uint64_t objectBytes = 0;
  standin::ObjectView views[2] = {};
};

// A new object for the old, as "swap" describes; *guest becomes the new
// guest memory.
bool swapObject(ObjectLayout* layout, void** guest) {
  if (layout->objectBytes == 0) return false;
  ObjectLayout fresh = *layout;
  for (standin::ObjectView& view : fresh.views) view.address += kSwapDistance;
  if (!standin::mapObjectViews(fresh.objectBytes, fresh.views, 2)) return false;
  fill(fresh.views[0].mapped, kGuestSize, kSwappedGameCode);
  fillSecondMemory(fresh.views[1].mapped,
                   std::min<std::uint64_t>(fresh.views[1].sizeBytes,
                                           fresh.objectBytes - fresh.views[1].offsetBytes));
  for (const standin::ObjectView& view : layout->views) {
    void* other = standin::replaceWithPrivate(view.address, view.sizeBytes);
    if (other == nullptr) return false;
    std::memset(other, kOtherMemoryByte, view.sizeBytes);
  }
  standin::closeOldestObject();
  *layout = fresh;
  *guest = fresh.views[0].mapped;
  return true;
}

// A new object over the old one's views, as "replace" describes.
bool replaceObject(ObjectLayout* layout, void** guest) {
  if (layout->objectBytes == 0) return false;
  if (!standin::replaceObjectViews(layout->objectBytes, layout->views, 2)) return false;
  fill(layout->views[0].mapped, kGuestSize, kReplacedGameCode);
  fillSecondMemory(layout->views[1].mapped,
                   std::min<std::uint64_t>(layout->views[1].sizeBytes,
                                           layout->objectBytes - layout->views[1].offsetBytes));
  *guest = layout->views[0].mapped;
  return true;
}

// The object layouts' views made no access or unmapped, as the line says.
bool removeViews(const ObjectLayout& layout, const std::string& line) {
  if (layout.objectBytes == 0) return false;
  for (const standin::ObjectView& view : layout.views) {
    if (!(line == "protect" ? standin::protectView(view.address, view.sizeBytes)
                            : standin::unmapView(view.address, view.sizeBytes))) {
      return false;
    }
  }
  return true;
}

// Carries out a line that changes the memory; false if it failed or the
// line is none of them. *memory becomes the guest memory left, or nullptr.
bool changeMemory(const std::string& line, ObjectLayout* object, std::size_t guestSize,
                  unsigned char** memory, bool* known) {
  void* changed = *memory;
  bool done = false;
  *known = true;
  if (line == "swap") {
    done = swapObject(object, &changed);
  } else if (line == "replace") {
    done = replaceObject(object, &changed);
  } else if (line == "flip-fifo") {
    done = object->objectBytes != 0 && standin::flipLastObjectWithFifo();
  } else if (line == "exec") {
    if (object->objectBytes == 0) return false;
    std::printf("done\n");
    std::fflush(stdout);
    standin::execSleepKeepingObjects();
    std::fprintf(stderr, "Dolphin.exe stand-in: exec failed\n");
    std::exit(1);
  } else if (line == "truncate" || line == "no-access" || line == "protect" || line == "unmap") {
    if (*memory == nullptr) return false;
    // The view's pages are gone for this process too: the counter stops.
    if (line == "truncate") {
      done = standin::truncateLastObject();
    } else if (line == "no-access") {
      done = standin::replaceWithNoAccess(reinterpret_cast<std::uintptr_t>(*memory), guestSize);
    } else {
      done = removeViews(*object, line);
    }
    if (done) changed = nullptr;
  } else {
    *known = false;
  }
  *memory = static_cast<unsigned char*>(changed);
  return done;
}

std::uint64_t roundedUp(std::uint64_t bytes) {
  std::uint64_t rounded = kGuestSize;
  while (rounded < bytes) rounded *= 2;
  return rounded;
}

// The views of one region of the override layout's object: one at its exact
// size where that isn't a power of two, then the rounded ones.
std::size_t addRegionViews(std::uint64_t offsetBytes, std::uint64_t exactBytes,
                           standin::ObjectView* views, std::uint64_t* address) {
  const std::uint64_t rounded = roundedUp(exactBytes);
  std::size_t count = 0;
  for (std::size_t i = 0; i <= kOverrideRoundedViews; ++i) {
    const std::uint64_t size = i == 0 ? exactBytes : rounded;
    if (i == 0 && exactBytes == rounded) continue;
    views[count++] = {*address, offsetBytes, size, nullptr};
    *address += roundedUp(size) + 0x1000000;
  }
  return count;
}

// The override layout's object and views; *mem1 its MEM1.
bool mapOverrideLayout(std::uint64_t mem1Bytes, std::uint64_t mem2Bytes, void** mem1) {
  standin::nameObjectsAsEmulator();
  const std::uint64_t mem1Region = roundedUp(mem1Bytes);
  const std::uint64_t secondOffset = mem1Region + kCacheBytes;
  const std::uint64_t secondRegion = mem2Bytes > 0 ? roundedUp(mem2Bytes) : kGuestSize;
  standin::ObjectView views[3 * (kOverrideRoundedViews + 1)];
  std::uint64_t address = kOverrideViewsAddress;
  std::size_t count = addRegionViews(0, mem1Bytes, views, &address);
  const std::size_t mem1Views = count;
  for (std::size_t i = 0; i < kOverrideRoundedViews; ++i, address += 0x1000000) {
    views[count++] = {address, mem1Region, kCacheBytes, nullptr};
  }
  const std::size_t secondView = count;
  count +=
      addRegionViews(secondOffset, mem2Bytes > 0 ? mem2Bytes : kGuestSize, views + count, &address);
  if (!standin::mapObjectViews(secondOffset + secondRegion, views, count)) return false;
  *mem1 = views[mem1Views - 1].mapped;
  if (mem2Bytes > 0) fillSecondMemory(views[secondView].mapped, mem2Bytes);
  return true;
}

bool startsWith(const char* text, const char* prefix, const char** rest) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(text, prefix, length) != 0) return false;
  *rest = text + length;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  standin::endWithParent();

  std::string layout = "normal";
  std::string gameCode = "GQLE01";
  unsigned long discNumber = 0;
  unsigned long revision = 0;
  unsigned long extraMappings = 0;
  std::uint64_t mem1Bytes = kGuestSize;
  std::uint64_t mem2Bytes = 0;
  bool closeObject = false;
  bool lease = false;
  const char* pointersSeed = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if (startsWith(argv[i], "--layout=", &value)) {
      layout = value;
    } else if (startsWith(argv[i], "--game-code=", &value) &&
               (std::strlen(value) == kGameCodeLength || *value == '\0')) {
      gameCode = value;
    } else if (startsWith(argv[i], "--disc=", &value)) {
      discNumber = std::strtoul(value, nullptr, 10);
    } else if (startsWith(argv[i], "--revision=", &value)) {
      revision = std::strtoul(value, nullptr, 10);
    } else if (startsWith(argv[i], "--mem1=", &value)) {
      mem1Bytes = std::strtoull(value, nullptr, 0);
    } else if (startsWith(argv[i], "--mem2=", &value)) {
      mem2Bytes = std::strtoull(value, nullptr, 0);
    } else if (startsWith(argv[i], "--extra-mappings=", &value)) {
      extraMappings = std::strtoul(value, nullptr, 10);
    } else if (std::strcmp(argv[i], "--close-object") == 0) {
      closeObject = true;
    } else if (startsWith(argv[i], "--pointers=", &value)) {
      pointersSeed = value;
    } else if (std::strcmp(argv[i], "--lease") == 0) {
      lease = true;
    } else if (std::strcmp(argv[i], "--memfd") == 0) {
      standin::makeObjectsAsMemfds();
    } else {
      return fail("unknown option (see the comment at the top of standin.cc)");
    }
  }

  if (!makeExtraMappings(extraMappings)) return fail("extra mappings failed");

  void* guest = nullptr;
  std::size_t guestSize = kGuestSize;
  ObjectLayout object;
  if (layout == "normal" || layout == "guard") {
    guest = standin::mapSharedView(kViewAddress, kGuestSize);
    if (layout == "guard" &&
        standin::mapNoAccess(kViewAddress + kGuestSize, standin::allocationUnit()) == nullptr) {
      return fail("guard page failed");
    }
  } else if (layout == "high") {
    guest = standin::mapSharedView(kHighViewAddress, kGuestSize);
  } else if (layout == "oversize") {
    guestSize += standin::allocationUnit();
    guest = standin::mapSharedView(kViewAddress, guestSize);
  } else if (layout == "private") {
    guest = standin::mapPrivate(kViewAddress, kGuestSize);
  } else if (layout == "object" || layout == "object-wii" || layout == "object-wii-short") {
    const bool wii = layout != "object";
    const std::size_t secondSize = wii ? 2 * kGuestSize : kGuestSize;
    // The part of the second region that the object holds.
    const std::size_t secondHeld = layout == "object-wii-short" ? secondSize / 2 : secondSize;
    const bool lower = standin::placesLaterMappingsLower();
    object.objectBytes = kSecondRegionOffset + secondHeld;
    object.views[0] = {kViewAddress + (lower ? kObjectViewSpacing : 0), 0, kGuestSize, nullptr};
    object.views[1] = {kViewAddress + (lower ? 0 : kObjectViewSpacing), kSecondRegionOffset,
                       secondSize, nullptr};
    if (!standin::mapObjectViews(object.objectBytes, object.views, 2)) {
      return fail("object views failed");
    }
    guest = object.views[0].mapped;
    if (wii) fillSecondMemory(object.views[1].mapped, secondHeld);
  } else if (layout == "reserved") {
    if (standin::mapReservedView(kReservedViewAddress, kGuestSize) == nullptr) {
      return fail("reserved view failed");
    }
    guest = standin::mapSharedView(kViewAddress, kGuestSize);
  } else if (layout == "multi") {
    // Made highest first, so that the order of making is not the answer.
    const std::uint64_t decoys[] = {kViewAddress + 2 * kGuestSize + 0x10000000,
                                    kViewAddress + kGuestSize + 0x8000000};
    const char* decoyCodes[] = {"DECOY2", "DECOY1"};
    for (int i = 0; i < 2; ++i) {
      void* decoy = standin::mapSharedView(decoys[i], kGuestSize);
      if (decoy == nullptr) return fail("decoy view failed");
      fill(decoy, kGuestSize, decoyCodes[i]);
    }
    guest = standin::mapSharedView(kViewAddress, kGuestSize);
  } else if (layout == "override") {
    if (mem1Bytes < kGuestMemoryFloor || mem1Bytes > kOverrideLargest ||
        mem2Bytes > kOverrideLargest) {
      return fail("--mem1 is 0x1800000 to 0x10000000, --mem2 at most 0x10000000");
    }
    if (!mapOverrideLayout(mem1Bytes, mem2Bytes, &guest)) return fail("override views failed");
    guestSize = mem1Bytes;
  } else if (layout != "none") {
    return fail("unknown layout");
  }
  if (layout != "none" && guest == nullptr) return fail("guest memory failed");
  if (discNumber > 0xff || revision > 0xff) return fail("disc number and revision are bytes");
  if (guest != nullptr) {
    fill(guest, guestSize, gameCode, static_cast<unsigned char>(discNumber),
         static_cast<unsigned char>(revision));
  }
  if (pointersSeed != nullptr && guest != nullptr) {
    layOutPointers(static_cast<unsigned char*>(guest), std::strtoul(pointersSeed, nullptr, 10));
  }
  if (closeObject) standin::closeObjects();
  if (lease && !standin::leaseLastObject()) return fail("lease failed");

  std::printf("ready pid=%u\n", standin::currentProcessId());
  std::fflush(stdout);

  auto* memory = static_cast<unsigned char*>(guest);
  std::string input;
  for (std::uint32_t frame = 1; standin::waitForInput(10, &input); ++frame) {
    if (memory != nullptr) storeBigEndian32(memory + kCounterOffset, frame);
    for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      const std::string line = input.substr(0, end);
      if (line == "checksum") {
        std::printf("checksum=%016llx\n",
                    static_cast<unsigned long long>(memory ? checksum(memory, guestSize) : 0));
      } else {
        bool known = false;
        const bool done = changeMemory(line, &object, guestSize, &memory, &known);
        if (!known) continue;
        std::printf(done ? "done\n" : "failed\n");
      }
      std::fflush(stdout);
    }
  }
  return 0;
}
