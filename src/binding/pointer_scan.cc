// The pointer scan of quellor/scan (lib/scan.js): an index of every aligned
// big-endian word of a memory snapshot that holds a guest address, sorted by
// the address it holds, and a search through it from a target back to
// pointers in fixed memory. The script reads the snapshots, allocates the
// index and the output within its bound, and formats the paths; this file
// runs the loops.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "glue.h"
#include "scan.h"

namespace {

// Guest addresses: the cached mirrors of MEM1 and MEM2, and the uncached
// ones, which differ by this bit alone.
constexpr std::uint32_t kMem1Cached = 0x80000000;
constexpr std::uint32_t kMem2Cached = 0x90000000;
constexpr std::uint32_t kUncachedBit = 0x40000000;
constexpr std::size_t kWordBytes = 4;

// Where a pointer may lead: the memories' sizes in bytes (mem2Bytes 0 for a
// GameCube game).
struct Memories {
  std::uint32_t mem1Bytes;
  std::uint32_t mem2Bytes;

  // A word's value as a cached address, or 0 where it is no guest address.
  std::uint32_t pointee(std::uint32_t value) const {
    const std::uint32_t cached = value & ~kUncachedBit;
    if ((value & 0xA0000000u) != kMem1Cached) return 0;  // not 0x8, 0x9, 0xC or 0xD
    if (cached >= kMem1Cached && cached - kMem1Cached < mem1Bytes) return cached;
    if (cached >= kMem2Cached && cached - kMem2Cached < mem2Bytes) return cached;
    return 0;
  }

  // A cached word address's number in a bitmap of both memories' words,
  // or false where it lies in neither.
  bool wordNumber(std::uint32_t address, std::size_t* number) const {
    if (address >= kMem1Cached && address - kMem1Cached < mem1Bytes) {
      *number = (address - kMem1Cached) / kWordBytes;
      return true;
    }
    if (address >= kMem2Cached && address - kMem2Cached < mem2Bytes) {
      *number = (mem1Bytes + (address - kMem2Cached)) / kWordBytes;
      return true;
    }
    return false;
  }
  std::size_t words() const { return (std::size_t{mem1Bytes} + mem2Bytes) / kWordBytes; }
};

std::uint32_t loadBigEndian32(const std::uint8_t* at) {
  std::uint32_t raw;
  std::memcpy(&raw, at, sizeof raw);
  return __builtin_bswap32(raw);
}

bool memoriesOf(v8::Local<v8::Value> mem1, v8::Local<v8::Value> mem2, Memories* memories) {
  if (!mem1->IsUint32() || !mem2->IsUint32()) return false;
  memories->mem1Bytes = mem1.As<v8::Uint32>()->Value();
  memories->mem2Bytes = mem2.As<v8::Uint32>()->Value();
  return memories->mem1Bytes <= kMem2Cached - kMem1Cached && memories->mem2Bytes <= kUncachedBit &&
         memories->mem1Bytes % kWordBytes == 0 && memories->mem2Bytes % kWordBytes == 0;
}

// pointerIndex(memory, address, mem1Bytes, mem2Bytes, outValues, outSources):
// the aligned words of memory (a snapshot of the memory at cached guest
// address `address`) that hold an address in MEM1 or MEM2, either mirror:
// each one's value as a cached address and its own address, in the order
// of memory, from outValues[0] on. Without outValues (undefined) it only
// counts them. Gives how many.
void pointerIndex(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] { throwTypeError(isolate, "pointerIndex: arguments that fit no index"); };
  Bytes memory, outValues{nullptr, 0}, outSources{nullptr, 0};
  Memories memories;
  const bool counting = args[4]->IsUndefined();
  if (!args[0]->IsUint8Array() || !bytesOf(args[0], &memory) || !args[1]->IsUint32() ||
      !memoriesOf(args[2], args[3], &memories) ||
      !(counting || (args[4]->IsUint32Array() && bytesOf(args[4], &outValues) &&
                     args[5]->IsUint32Array() && bytesOf(args[5], &outSources) &&
                     outValues.lengthBytes == outSources.lengthBytes))) {
    return fail();
  }
  const std::uint32_t address = args[1].As<v8::Uint32>()->Value();
  const std::size_t words = memory.lengthBytes / kWordBytes;
  if (address % kWordBytes != 0 || address + std::uint64_t{memory.lengthBytes} > 0x100000000u) {
    return fail();
  }
  const std::size_t capacity = outValues.lengthBytes / kWordBytes;
  std::size_t count = 0;
  for (std::size_t word = 0; word < words; ++word) {
    const std::uint32_t pointee = memories.pointee(loadBigEndian32(memory.data + word * kWordBytes));
    if (pointee == 0) continue;
    if (!counting) {
      // The memory may have been read anew since it was counted.
      if (count == capacity) return fail();
      const auto source = static_cast<std::uint32_t>(address + word * kWordBytes);
      std::memcpy(outValues.data + count * kWordBytes, &pointee, kWordBytes);
      std::memcpy(outSources.data + count * kWordBytes, &source, kWordBytes);
    }
    ++count;
  }
  args.GetReturnValue().Set(static_cast<double>(count));
}

// sortPointers(values, sources, scratchValues, scratchSources): the index
// sorted by value, pointers to one address in the order of their own: a
// radix sort of two 16-bit digits, through the scratch arrays and back.
void sortPointers(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  Bytes arrays[4];
  for (int i = 0; i < 4; ++i) {
    if (!args[i]->IsUint32Array() || !bytesOf(args[i], &arrays[i]) ||
        arrays[i].lengthBytes != arrays[0].lengthBytes) {
      return throwTypeError(isolate, "sortPointers: four arrays of one length");
    }
  }
  const std::size_t count = arrays[0].lengthBytes / kWordBytes;
  auto* values = reinterpret_cast<std::uint32_t*>(arrays[0].data);
  auto* sources = reinterpret_cast<std::uint32_t*>(arrays[1].data);
  auto* scratchValues = reinterpret_cast<std::uint32_t*>(arrays[2].data);
  auto* scratchSources = reinterpret_cast<std::uint32_t*>(arrays[3].data);
  constexpr std::size_t kDigits = 1 << 16;
  std::unique_ptr<std::uint32_t[]> starts(new (std::nothrow) std::uint32_t[kDigits]);
  if (!starts) return args.GetReturnValue().Set(false);
  const auto pass = [&](const std::uint32_t* fromValues, const std::uint32_t* fromSources,
                        std::uint32_t* toValues, std::uint32_t* toSources, int shift) {
    std::fill(starts.get(), starts.get() + kDigits, 0);
    for (std::size_t i = 0; i < count; ++i) ++starts[(fromValues[i] >> shift) & 0xFFFF];
    std::uint32_t at = 0;
    for (std::size_t digit = 0; digit < kDigits; ++digit) {
      const std::uint32_t here = starts[digit];
      starts[digit] = at;
      at += here;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t place = starts[(fromValues[i] >> shift) & 0xFFFF]++;
      toValues[place] = fromValues[i];
      toSources[place] = fromSources[i];
    }
  };
  pass(values, sources, scratchValues, scratchSources, 0);
  pass(scratchValues, scratchSources, values, sources, 16);
  args.GetReturnValue().Set(true);
}

// An array of plain values, or none where it can't be had: the search
// fails with a status instead.
template <typename T>
std::unique_ptr<T[]> allocate(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

// One level of the search: the pointers found n steps from the target,
// sorted by their address, each with its ways on (edges) to the level
// before: edgeParent the index of a node there, edgeOffset what the step
// adds to the pointer to reach it.
struct Level {
  std::size_t nodes = 0;
  std::unique_ptr<std::uint32_t[]> address;
  std::unique_ptr<std::uint32_t[]> edgeBegin;  // nodes + 1 of them
  std::unique_ptr<std::uint32_t[]> edgeParent;
  std::unique_ptr<std::uint32_t[]> edgeOffset;
  std::unique_ptr<double[]> paths;  // how many paths lead on from each node
};

// The numbers of a search, in the order of its Float64Array of parameters.
struct Search {
  std::uint32_t target;
  std::uint32_t depth;
  std::uint32_t maxOffset;
  std::uint32_t limit;
  std::uint32_t waysPerPointer;
};
constexpr std::size_t kSearchParams = 5;
constexpr std::uint32_t kMostDepth = 8;
// Paths of one depth listed at most, to choose the smallest offsets from.
constexpr std::size_t kMostListed = std::size_t{1} << 18;
// Counts of paths stop growing here: they are told, never used as sizes.
constexpr double kMostCounted = 9007199254740992.0;

enum Status : int { kDone = 0, kOutOfMemory = -1 };

struct Index {
  const std::uint32_t* values;
  const std::uint32_t* sources;
  std::size_t count;
};

// For each pointer in the index, the nodes of `before` (sorted by address)
// from its value to maxOffset past it, the nearest first, up to
// waysPerPointer of them: `visit(entry, firstNode, nodeCount)`. Both lists
// are sorted, so one pass over each.
template <typename Visit>
void joinLevel(const Index& index, const Level& before, const Search& search,
               const Visit& visit) {
  std::size_t low = 0;
  for (std::size_t entry = 0; entry < index.count; ++entry) {
    const std::uint32_t value = index.values[entry];
    while (low < before.nodes && before.address[low] < value) ++low;
    if (low == before.nodes) return;
    std::size_t end = low;
    const std::uint64_t last = std::uint64_t{value} + search.maxOffset;
    while (end < before.nodes && before.address[end] <= last && end - low < search.waysPerPointer) {
      ++end;
    }
    if (end > low) visit(entry, low, end - low);
  }
}

// The next level from `before`: the pointers into it not seen at a level
// so far (seen: a bitmap of words), sorted by address.
Status nextLevel(const Index& index, const Level& before, const Search& search,
                 const Memories& memories, std::uint8_t* seen, Level* level) {
  const auto wasSeen = [&](std::uint32_t address) {
    std::size_t number;
    return !memories.wordNumber(address, &number) || ((seen[number / 8] >> (number % 8)) & 1) != 0;
  };
  std::size_t nodes = 0, edges = 0;
  joinLevel(index, before, search, [&](std::size_t entry, std::size_t, std::size_t ways) {
    if (wasSeen(index.sources[entry])) return;
    ++nodes;
    edges += ways;
  });
  // Gathered in the index's order, then sorted by address.
  auto order = allocate<std::uint32_t>(nodes);
  auto sources = allocate<std::uint32_t>(nodes);
  auto begins = allocate<std::uint32_t>(nodes + 1);
  auto parents = allocate<std::uint32_t>(edges);
  auto offsets = allocate<std::uint32_t>(edges);
  level->address = allocate<std::uint32_t>(nodes);
  level->edgeBegin = allocate<std::uint32_t>(nodes + 1);
  level->edgeParent = allocate<std::uint32_t>(edges);
  level->edgeOffset = allocate<std::uint32_t>(edges);
  level->paths = allocate<double>(nodes);
  if (!order || !sources || !begins || !parents || !offsets || !level->address ||
      !level->edgeBegin || !level->edgeParent || !level->edgeOffset || !level->paths) {
    return kOutOfMemory;
  }
  std::size_t node = 0, edge = 0;
  joinLevel(index, before, search, [&](std::size_t entry, std::size_t first, std::size_t ways) {
    if (wasSeen(index.sources[entry])) return;
    sources[node] = index.sources[entry];
    begins[node] = static_cast<std::uint32_t>(edge);
    for (std::size_t i = first; i < first + ways; ++i, ++edge) {
      parents[edge] = static_cast<std::uint32_t>(i);
      offsets[edge] = before.address[i] - index.values[entry];
    }
    order[node] = static_cast<std::uint32_t>(node);
    ++node;
  });
  begins[nodes] = static_cast<std::uint32_t>(edges);
  std::sort(order.get(), order.get() + nodes,
            [&](std::uint32_t a, std::uint32_t b) { return sources[a] < sources[b]; });
  level->nodes = nodes;
  edge = 0;
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::uint32_t from = order[i];
    level->address[i] = sources[from];
    level->edgeBegin[i] = static_cast<std::uint32_t>(edge);
    double paths = 0;
    for (std::uint32_t e = begins[from]; e < begins[from + 1]; ++e, ++edge) {
      level->edgeParent[edge] = parents[e];
      level->edgeOffset[edge] = offsets[e];
      paths = std::min(kMostCounted, paths + before.paths[parents[e]]);
    }
    level->paths[i] = paths;
  }
  level->edgeBegin[nodes] = static_cast<std::uint32_t>(edge);
  for (std::size_t i = 0; i < nodes; ++i) {
    std::size_t number;
    if (memories.wordNumber(level->address[i], &number)) seen[number / 8] |= 1 << (number % 8);
  }
  return kDone;
}

// Base ranges, [start, end) pairs of cached addresses, sorted.
struct Bases {
  const std::uint32_t* ranges;
  std::size_t count;

  bool holds(std::uint32_t address) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (address >= ranges[2 * i] && address < ranges[2 * i + 1]) return true;
    }
    return false;
  }
};

// A path as listed: its depth's offsets, outermost first, beside its base.
struct Listed {
  std::uint32_t base;
  std::uint64_t offsetSum;
  std::uint32_t offsets[kMostDepth];
};

// The paths of depth `depth` from the base nodes of levels[depth], as
// Listed, up to kMostListed of them.
Status listPaths(const Level* levels, std::uint32_t depth, const Bases& bases,
                 std::unique_ptr<Listed[]>* listed, std::size_t* count) {
  const Level& top = levels[depth];
  double total = 0;
  for (std::size_t i = 0; i < top.nodes; ++i) {
    if (bases.holds(top.address[i])) total += top.paths[i];
  }
  const std::size_t most = total < kMostListed ? static_cast<std::size_t>(total) : kMostListed;
  *listed = allocate<Listed>(most);
  if (!*listed) return kOutOfMemory;
  *count = 0;
  Listed path{};
  // Depth first from each base, an edge index kept per level.
  std::uint32_t node[kMostDepth + 1];
  std::uint32_t edge[kMostDepth + 1];
  for (std::size_t i = 0; i < top.nodes && *count < most; ++i) {
    if (!bases.holds(top.address[i])) continue;
    path.base = top.address[i];
    std::uint32_t level = depth;
    node[level] = static_cast<std::uint32_t>(i);
    edge[level] = levels[level].edgeBegin[i];
    while (*count < most) {
      const Level& here = levels[level];
      if (edge[level] == here.edgeBegin[node[level] + 1]) {
        if (level == depth) break;
        ++level;
        ++edge[level];
        continue;
      }
      path.offsets[depth - level] = here.edgeOffset[edge[level]];
      const std::uint32_t parent = here.edgeParent[edge[level]];
      if (level == 1) {
        path.offsetSum = 0;
        for (std::uint32_t step = 0; step < depth; ++step) path.offsetSum += path.offsets[step];
        (*listed)[(*count)++] = path;
        ++edge[level];
        continue;
      }
      --level;
      node[level] = parent;
      edge[level] = levels[level].edgeBegin[parent];
    }
  }
  std::sort(listed->get(), listed->get() + *count, [depth](const Listed& a, const Listed& b) {
    if (a.offsetSum != b.offsetSum) return a.offsetSum < b.offsetSum;
    for (std::uint32_t step = 0; step < depth; ++step) {
      if (a.offsets[step] != b.offsets[step]) return a.offsets[step] < b.offsets[step];
    }
    return a.base < b.base;
  });
  return kDone;
}

// pointerPaths(values, sources, params, memoryParams, bases, out, found):
// the paths from a base to params' target through the index (values sorted,
// their sources beside them), up to depth steps, each step's offset from 0
// to maxOffset, at most waysPerPointer ways on from one pointer (the
// nearest). The shortest come first, then those whose offsets add up to
// least. Up to limit of them go into out, each as its depth, its base, and
// its offsets outermost first (2 + depth words); found[0] becomes how many
// there are at all (counted up to 2^53). Gives how many it wrote, or -1
// when memory ran out.
void pointerPaths(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] { throwTypeError(isolate, "pointerPaths: arguments that fit no search"); };
  Bytes values, sources, params, bases, out, found;
  Memories memories;
  if (!args[0]->IsUint32Array() || !bytesOf(args[0], &values) || !args[1]->IsUint32Array() ||
      !bytesOf(args[1], &sources) || values.lengthBytes != sources.lengthBytes ||
      !args[2]->IsFloat64Array() || !bytesOf(args[2], &params) ||
      params.lengthBytes != kSearchParams * sizeof(double) ||
      !memoriesOf(args[3], args[4], &memories) || !args[5]->IsUint32Array() ||
      !bytesOf(args[5], &bases) || bases.lengthBytes % (2 * kWordBytes) != 0 ||
      !args[6]->IsUint32Array() || !bytesOf(args[6], &out) || !args[7]->IsFloat64Array() ||
      !bytesOf(args[7], &found) || found.lengthBytes < sizeof(double)) {
    return fail();
  }
  double p[kSearchParams];
  std::memcpy(p, params.data, sizeof p);
  for (const double number : p) {
    if (!(number >= 0 && number <= 0xFFFFFFFFu) || number != static_cast<std::uint32_t>(number)) {
      return fail();
    }
  }
  const Search search{static_cast<std::uint32_t>(p[0]), static_cast<std::uint32_t>(p[1]),
                      static_cast<std::uint32_t>(p[2]), static_cast<std::uint32_t>(p[3]),
                      static_cast<std::uint32_t>(p[4])};
  if (search.depth == 0 || search.depth > kMostDepth || search.waysPerPointer == 0 ||
      out.lengthBytes < std::size_t{search.limit} * (2 + search.depth) * kWordBytes) {
    return fail();
  }
  const Index index{reinterpret_cast<const std::uint32_t*>(values.data),
                    reinterpret_cast<const std::uint32_t*>(sources.data),
                    values.lengthBytes / kWordBytes};
  const Bases baseRanges{reinterpret_cast<const std::uint32_t*>(bases.data),
                         bases.lengthBytes / (2 * kWordBytes)};
  auto* written = reinterpret_cast<std::uint32_t*>(out.data);
  Level levels[kMostDepth + 1];
  levels[0].nodes = 1;
  levels[0].address = allocate<std::uint32_t>(1);
  levels[0].paths = allocate<double>(1);
  auto seen = allocate<std::uint8_t>((memories.words() + 7) / 8);
  if (!levels[0].address || !levels[0].paths || !seen) return args.GetReturnValue().Set(-1.0);
  levels[0].address[0] = search.target;
  levels[0].paths[0] = 1;
  std::size_t targetWord;
  if (search.target % kWordBytes == 0 && memories.wordNumber(search.target, &targetWord)) {
    seen[targetWord / 8] |= 1 << (targetWord % 8);
  }
  std::size_t paths = 0;
  double total = 0;
  for (std::uint32_t depth = 1; depth <= search.depth && levels[depth - 1].nodes > 0; ++depth) {
    if (nextLevel(index, levels[depth - 1], search, memories, seen.get(), &levels[depth]) != kDone) {
      return args.GetReturnValue().Set(-1.0);
    }
    // Deeper paths are told in the count, listed only while the limit has room.
    if (paths == search.limit) {
      for (std::size_t i = 0; i < levels[depth].nodes; ++i) {
        if (baseRanges.holds(levels[depth].address[i])) total += levels[depth].paths[i];
      }
      continue;
    }
    std::unique_ptr<Listed[]> listed;
    std::size_t count = 0;
    if (listPaths(levels, depth, baseRanges, &listed, &count) != kDone) {
      return args.GetReturnValue().Set(-1.0);
    }
    for (std::size_t i = 0; i < levels[depth].nodes; ++i) {
      if (baseRanges.holds(levels[depth].address[i])) total += levels[depth].paths[i];
    }
    for (std::size_t i = 0; i < count && paths < search.limit; ++i, ++paths) {
      *written++ = depth;
      *written++ = listed[i].base;
      for (std::uint32_t step = 0; step < depth; ++step) *written++ = listed[i].offsets[step];
    }
  }
  const double told = std::min(total, kMostCounted);
  std::memcpy(found.data, &told, sizeof told);
  args.GetReturnValue().Set(static_cast<double>(paths));
}

}  // namespace

void installPointerScan(v8::Local<v8::Object> exports) {
  installFunction(exports, "pointerIndex", pointerIndex);
  installFunction(exports, "sortPointers", sortPointers);
  installFunction(exports, "pointerPaths", pointerPaths);
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  defineNumber(isolate, exports, "POINTER_SEARCH_PARAMS", kSearchParams);
  defineNumber(isolate, exports, "POINTER_MOST_DEPTH", kMostDepth);
}
