// A stand-in for the emulator: a process named Dolphin.exe that holds its
// guest memory as a 32 MiB shared view, for quellor's tests and demo.
//
// Guest memory contents, all multi-byte values big-endian as on the console:
//   0x00-0x05  game code ("GQLE01" unless --game-code says otherwise)
//   0x20-0x23  frame counter, incremented every 10 ms while it runs
//   0x40-      each aligned 32-bit word holds its own offset
// All other bytes below 0x40 are zero.
//
// Usage: Dolphin.exe [--layout=NAME] [--extra-mappings=N] [--game-code=CODE]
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
// --extra-mappings adds N small separate regions below the view.
// It prints "ready pid=PID" and runs until standard input closes. Given the
// line "checksum", it prints "checksum=HEX": FNV-1a over its guest memory
// with the counter left out, so a reader can show that it changed nothing.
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
constexpr std::uint32_t kMem2CachedAddress = 0x90000000;

void storeBigEndian32(unsigned char* at, std::uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 24);
  at[1] = static_cast<unsigned char>(value >> 16);
  at[2] = static_cast<unsigned char>(value >> 8);
  at[3] = static_cast<unsigned char>(value);
}

void fill(void* memory, std::size_t size, const std::string& gameCode) {
  auto* bytes = static_cast<unsigned char*>(memory);
  std::memset(bytes, 0, kPatternStart);
  std::memcpy(bytes, gameCode.data(), kGameCodeLength);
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
  unsigned long extraMappings = 0;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    if (startsWith(argv[i], "--layout=", &value)) {
      layout = value;
    } else if (startsWith(argv[i], "--game-code=", &value) &&
               std::strlen(value) == kGameCodeLength) {
      gameCode = value;
    } else if (startsWith(argv[i], "--extra-mappings=", &value)) {
      extraMappings = std::strtoul(value, nullptr, 10);
    } else {
      return fail("unknown option (see the comment at the top of standin.cc)");
    }
  }

  if (!makeExtraMappings(extraMappings)) return fail("extra mappings failed");

  void* guest = nullptr;
  std::size_t guestSize = kGuestSize;
  if (layout == "normal" || layout == "guard") {
    guest = standin::mapSharedView(kViewAddress, kGuestSize);
    if (layout == "guard" &&
        standin::mapNoAccess(kViewAddress + kGuestSize,
                             standin::allocationUnit()) == nullptr) {
      return fail("guard page failed");
    }
  } else if (layout == "high") {
    guest = standin::mapSharedView(kHighViewAddress, kGuestSize);
  } else if (layout == "oversize") {
    guestSize += standin::allocationUnit();
    guest = standin::mapSharedView(kViewAddress, guestSize);
  } else if (layout == "private") {
    guest = standin::mapPrivate(kViewAddress, kGuestSize);
  } else if (layout == "object" || layout == "object-wii" ||
             layout == "object-wii-short") {
    const bool wii = layout != "object";
    const std::size_t secondSize = wii ? 2 * kGuestSize : kGuestSize;
    // The part of the second region that the object holds.
    const std::size_t secondHeld =
        layout == "object-wii-short" ? secondSize / 2 : secondSize;
    const bool lower = standin::placesLaterMappingsLower();
    standin::ObjectView views[] = {
        {kViewAddress + (lower ? kObjectViewSpacing : 0), 0, kGuestSize, nullptr},
        {kViewAddress + (lower ? 0 : kObjectViewSpacing), kSecondRegionOffset,
         secondSize, nullptr},
    };
    if (!standin::mapObjectViews(kSecondRegionOffset + secondHeld, views, 2)) {
      return fail("object views failed");
    }
    guest = views[0].mapped;
    if (wii) {
      auto* mem2 = static_cast<unsigned char*>(views[1].mapped);
      for (std::size_t offset = 0; offset + 4 <= secondHeld; offset += 4) {
        storeBigEndian32(mem2 + offset,
                         kMem2CachedAddress + static_cast<std::uint32_t>(offset));
      }
    }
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
  } else if (layout != "none") {
    return fail("unknown layout");
  }
  if (layout != "none" && guest == nullptr) return fail("guest memory failed");
  if (guest != nullptr) fill(guest, guestSize, gameCode);

  std::printf("ready pid=%u\n", standin::currentProcessId());
  std::fflush(stdout);

  auto* memory = static_cast<unsigned char*>(guest);
  std::string input;
  for (std::uint32_t frame = 1; standin::waitForInput(10, &input); ++frame) {
    if (memory != nullptr) storeBigEndian32(memory + kCounterOffset, frame);
    for (std::size_t end; (end = input.find('\n')) != std::string::npos;
         input.erase(0, end + 1)) {
      if (input.compare(0, end, "checksum") != 0) continue;
      std::printf("checksum=%016llx\n", static_cast<unsigned long long>(
                                            memory ? checksum(memory, guestSize) : 0));
      std::fflush(stdout);
    }
  }
  return 0;
}
