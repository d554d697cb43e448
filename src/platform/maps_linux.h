// The text of /proc/PID/maps turned into regions, for process_linux.cc.
// Each line reads
//   start-end perms offset device inode [path]
// for example
//   40000000-42000000 rw-s 00000000 00:01 2061      /memfd:guest (deleted)
// with start, end and offset in hex, the inode in decimal, single spaces
// between the fields, and the path (which may hold spaces, and may be
// missing) after a run of them.
#ifndef QUELLOR_PLATFORM_MAPS_LINUX_H_
#define QUELLOR_PLATFORM_MAPS_LINUX_H_

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform {
namespace maps {

// One line's fields.
struct Line {
  std::uint64_t start;
  std::uint64_t end;
  std::string_view perms;  // "rwxp": read, write, execute, private or shared
  std::uint64_t offset;
  std::string_view device;
  std::uint64_t inode;    // 0 for memory that no file backs
  std::string_view path;  // empty for an anonymous mapping
};

// Splits off the text before the next space (or the end), and that space.
// False when that text is empty.
inline bool takeField(std::string_view* rest, std::string_view* field) {
  const std::size_t space = rest->find(' ');
  *field = rest->substr(0, space);
  rest->remove_prefix(space == std::string_view::npos ? rest->size() : space + 1);
  return !field->empty();
}

inline bool parseHex(std::string_view text, std::uint64_t* value) {
  if (text.empty() || text.size() > 16) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result << 4 | digit;
  }
  *value = result;
  return true;
}

inline bool parseDecimal(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// "start-end", with end above start.
inline bool parseRange(std::string_view text, std::uint64_t* start, std::uint64_t* end) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  return parseHex(text.substr(0, dash), start) && parseHex(text.substr(dash + 1), end) &&
         *end > *start;
}

// "major:minor" in hex, as one number: the major number above the minor.
inline bool parseDevice(std::string_view text, std::uint64_t* device) {
  const std::size_t colon = text.find(':');
  std::uint64_t major, minor;
  if (colon == std::string_view::npos || !parseHex(text.substr(0, colon), &major) ||
      !parseHex(text.substr(colon + 1), &minor) || major > UINT32_MAX || minor > UINT32_MAX) {
    return false;
  }
  *device = major << 32 | minor;
  return true;
}

// Three permission letters, then p (private) or s (shared).
inline bool validPerms(std::string_view perms) {
  return perms.size() == 4 && (perms[3] == 'p' || perms[3] == 's');
}

inline bool parseLine(std::string_view text, Line* line) {
  std::string_view range, offset, inode;
  if (!takeField(&text, &range) || !parseRange(range, &line->start, &line->end)) {
    return false;
  }
  if (!takeField(&text, &line->perms) || !validPerms(line->perms)) return false;
  if (!takeField(&text, &offset) || !parseHex(offset, &line->offset)) return false;
  if (!takeField(&text, &line->device)) return false;
  if (!takeField(&text, &inode) || !parseDecimal(inode, &line->inode)) return false;
  // The kernel pads the column before the path with spaces.
  const std::size_t path = text.find_first_not_of(' ');
  line->path = path == std::string_view::npos ? std::string_view() : text.substr(path);
  return true;
}

// The last component of a mapping's path, without the kernel's mark of a
// file since removed.
inline std::string_view objectName(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Shared mappings (shared memory, or a file mapped shared) are views, as
// Windows's mapped type; a file mapped privately is an image; the rest is
// private memory.
inline std::uint32_t regionType(const Line& line) {
  if (line.perms[3] == 's') return kRegionMapped;
  return line.inode != 0 ? kRegionImage : kRegionPrivate;
}

// Whether a line of the maps text maps, shared and writable, an object
// whose name starts with namePrefix. Only lines that hold the prefix are
// parsed.
inline bool mapsWritableObjectNamed(std::string_view text, std::string_view namePrefix) {
  for (std::size_t at = text.find(namePrefix); at != std::string_view::npos;
       at = text.find(namePrefix, at + 1)) {
    const std::size_t start = text.rfind('\n', at);
    const std::size_t lineStart = start == std::string_view::npos ? 0 : start + 1;
    const std::size_t end = text.find('\n', at);
    Line line;
    if (parseLine(text.substr(lineStart, end == std::string_view::npos ? end : end - lineStart),
                  &line) &&
        line.inode != 0 && line.perms[1] == 'w' && line.perms[3] == 's' &&
        objectName(line.path).substr(0, namePrefix.size()) == namePrefix) {
      return true;
    }
  }
  return false;
}

// Replaces *regions with the mappings of the maps text, in its order
// (ascending). Linux has no reserved-only memory, so every mapping is
// committed. False at the first line that can't be read.
inline bool parseMaps(std::string_view text, std::vector<Region>* regions) {
  regions->clear();
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    Line line;
    std::uint64_t device;
    if (!parseLine(text.substr(0, newline), &line) || !parseDevice(line.device, &device)) {
      return false;
    }
    regions->push_back({line.start, line.end - line.start, regionType(line), true, line.offset,
                        device, line.inode,
                        std::string(line.inode != 0 ? objectName(line.path) : std::string_view())});
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
  return true;
}

// Reads an open /proc file whole, from its start (where a seq file
// regenerates its text). By offset, not by the file's position, which
// readers on several threads would share. False, with errno set, if a read
// fails; a signal's interruption is not a failure.
inline bool readWhole(int fd, std::string* content) {
  content->clear();
  char chunk[65536];
  for (;;) {
    const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(content->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content->append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace maps
}  // namespace platform

#endif  // QUELLOR_PLATFORM_MAPS_LINUX_H_
