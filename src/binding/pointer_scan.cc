// The pointer scan of quellor/scan (lib/scan.js): an index of every aligned
// big-endian word of the memories' snapshots that holds a guest address, in
// order of the address it holds, and a search through it from a target back to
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

  // Whether a word's value is a guest address, reckoned without branches
  // (a 0x0-0x7 value loses nothing to the mask and lies below both bases;
  // the unsigned differences wrap), so that a sweep is vector code.
  bool isPointer(std::uint32_t value) const {
    const std::uint32_t cached = value & ~kUncachedBit;
    return (cached - kMem1Cached < mem1Bytes) | (cached - kMem2Cached < mem2Bytes);
  }
  // A word's value as a cached address, or 0 where it is no guest address.
  std::uint32_t pointee(std::uint32_t value) const {
    return isPointer(value) ? value & ~kUncachedBit : 0;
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

// An array of plain values, or none where it can't be had: the caller
// fails with a status instead.
template <typename T>
std::unique_ptr<T[]> allocate(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count == 0 ? 1 : count]());
}

// The index is in order of where its pointers point to within a granule of
// 1 << kGranuleShift bytes, and in their own order within one; the search
// steps back over a granule's few (joinLevel). Two counting sorts make that
// order, each within the cache: by the bucket of 1 << kBucketShift bytes,
// then within each bucket by granule.
constexpr unsigned kGranuleShift = 6;
constexpr unsigned kBucketShift = 12;
constexpr std::size_t kGranulesPerBucket = std::size_t{1} << (kBucketShift - kGranuleShift);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a word's first byte is its low one");

// pointerIndex(mem1, mem2, mem1Bytes, mem2Bytes, outValues, outSources):
// the aligned words of the snapshots of MEM1 and MEM2 (mem2 undefined for a
// GameCube game) that hold an address in MEM1 or MEM2, either mirror: each
// one's value as a cached address in outValues and its own address beside
// it in outSources, in order of value (see kGranuleShift). Gives how many
// there are: where that is more than the arrays hold, it has written
// nothing, and the script calls again with arrays that hold them. -1 when
// memory ran out.
void pointerIndex(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] { throwTypeError(isolate, "pointerIndex: arguments that fit no index"); };
  Bytes snapshots[2] = {{nullptr, 0}, {nullptr, 0}};
  Bytes outValues, outSources;
  Memories memories;
  if (!args[0]->IsUint8Array() || !bytesOf(args[0], &snapshots[0]) ||
      !(args[1]->IsUndefined() || (args[1]->IsUint8Array() && bytesOf(args[1], &snapshots[1]))) ||
      !memoriesOf(args[2], args[3], &memories) || !args[4]->IsUint32Array() ||
      !bytesOf(args[4], &outValues) || !args[5]->IsUint32Array() || !bytesOf(args[5], &outSources) ||
      outValues.lengthBytes != outSources.lengthBytes ||
      snapshots[0].lengthBytes > memories.mem1Bytes ||
      snapshots[1].lengthBytes > memories.mem2Bytes) {
    return fail();
  }
  const std::uint32_t bases[2] = {kMem1Cached, kMem2Cached};
  // Buckets of MEM1, then of MEM2.
  const std::size_t mem1Buckets = (std::size_t{memories.mem1Bytes} >> kBucketShift) + 1;
  const std::size_t buckets = mem1Buckets + (std::size_t{memories.mem2Bytes} >> kBucketShift) + 1;
  const auto bucketOf = [&](std::uint32_t pointee) {
    return pointee >= kMem2Cached ? mem1Buckets + ((pointee - kMem2Cached) >> kBucketShift)
                                  : (pointee - kMem1Cached) >> kBucketShift;
  };
  auto starts = allocate<std::uint32_t>(buckets + 1);
  // Which words are pointers, so that the second pass reads those alone.
  std::unique_ptr<std::uint64_t[]> isPointer[2];
  for (int i = 0; i < 2; ++i) {
    isPointer[i] = allocate<std::uint64_t>((snapshots[i].lengthBytes / kWordBytes + 63) / 64);
  }
  if (!starts || !isPointer[0] || !isPointer[1]) return args.GetReturnValue().Set(-1.0);
  std::size_t count = 0;
  for (int i = 0; i < 2; ++i) {
    const std::size_t words = snapshots[i].lengthBytes / kWordBytes;
    for (std::size_t block = 0; block * 64 < words; ++block) {
      const std::size_t first = block * 64;
      const std::size_t end = words - first < 64 ? words - first : 64;
      // A block with no word whose first byte could begin an address
      // (0x80-0x9F, 0xC0-0xDF), as most of a game's data, is passed over.
      // A word as it lies is little-endian here: its low byte is the first.
      const std::uint8_t* bytes = snapshots[i].data + first * kWordBytes;
      unsigned any = 0;
      for (std::size_t j = 0; j < end; ++j) {
        std::uint32_t raw;
        std::memcpy(&raw, bytes + j * kWordBytes, sizeof raw);
        any |= (raw & 0xA0u) == 0x80u;
      }
      std::uint64_t set = 0;
      for (std::size_t j = 0; any && j < end; ++j) {
        set |= std::uint64_t{memories.isPointer(loadBigEndian32(bytes + j * kWordBytes))} << j;
      }
      isPointer[i][block] = set;
      count += static_cast<std::size_t>(__builtin_popcountll(set));
      for (; set != 0; set &= set - 1) {
        const std::size_t word = first + static_cast<std::size_t>(__builtin_ctzll(set));
        ++starts[bucketOf(memories.pointee(loadBigEndian32(snapshots[i].data + word * kWordBytes)))];
      }
    }
  }
  if (count > outValues.lengthBytes / kWordBytes) {
    return args.GetReturnValue().Set(static_cast<double>(count));
  }
  std::uint32_t at = 0;
  std::size_t largestBucket = 0;
  for (std::size_t bucket = 0; bucket <= buckets; ++bucket) {
    const std::uint32_t here = starts[bucket];
    largestBucket = std::max<std::size_t>(largestBucket, here);
    starts[bucket] = at;
    at += here;
  }
  auto* values = reinterpret_cast<std::uint32_t*>(outValues.data);
  auto* sources = reinterpret_cast<std::uint32_t*>(outSources.data);
  for (int i = 0; i < 2; ++i) {
    const std::size_t blocks = (snapshots[i].lengthBytes / kWordBytes + 63) / 64;
    for (std::size_t block = 0; block < blocks; ++block) {
      for (std::uint64_t set = isPointer[i][block]; set != 0; set &= set - 1) {
        const std::size_t word = block * 64 + static_cast<std::size_t>(__builtin_ctzll(set));
        // As the first pass saw it: the snapshots are the script's own, unshared.
        const std::uint32_t pointee =
            memories.pointee(loadBigEndian32(snapshots[i].data + word * kWordBytes));
        const std::uint32_t place = starts[bucketOf(pointee)]++;
        values[place] = pointee;
        sources[place] = static_cast<std::uint32_t>(bases[i] + word * kWordBytes);
      }
    }
  }
  // Each bucket (now from starts[bucket - 1] to starts[bucket]) by granule.
  auto spareValues = allocate<std::uint32_t>(largestBucket);
  auto spareSources = allocate<std::uint32_t>(largestBucket);
  if (!spareValues || !spareSources) return args.GetReturnValue().Set(-1.0);
  std::size_t begin = 0;
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
    const std::size_t end = starts[bucket];
    std::uint32_t places[kGranulesPerBucket + 1] = {};
    const auto granuleOf = [](std::uint32_t pointee) {
      return (pointee >> kGranuleShift) & (kGranulesPerBucket - 1);
    };
    for (std::size_t i = begin; i < end; ++i) ++places[granuleOf(values[i]) + 1];
    for (std::size_t g = 1; g <= kGranulesPerBucket; ++g) places[g] += places[g - 1];
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t place = places[granuleOf(values[i])]++;
      spareValues[place] = values[i];
      spareSources[place] = sources[i];
    }
    std::copy(spareValues.get(), spareValues.get() + (end - begin), values + begin);
    std::copy(spareSources.get(), spareSources.get() + (end - begin), sources + begin);
    begin = end;
  }
  args.GetReturnValue().Set(static_cast<double>(count));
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
// are in order, so one pass over each.
template <typename Visit>
void joinLevel(const Index& index, const Level& before, const Search& search,
               const Visit& visit) {
  std::size_t low = 0;
  for (std::size_t entry = 0; entry < index.count; ++entry) {
    const std::uint32_t value = index.values[entry];
    // Values rise from granule to granule, in any order within one.
    while (low > 0 && before.address[low - 1] >= value) --low;
    while (low < before.nodes && before.address[low] < value) ++low;
    if (low == before.nodes) continue;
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

// pointerPaths(values, sources, params, mem1Bytes, mem2Bytes, bases, out,
// found): the paths from a base to params' target through the index
// (pointerIndex's), up to depth steps, each step's offset from 0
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
  installFunction(exports, "pointerPaths", pointerPaths);
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  defineNumber(isolate, exports, "POINTER_SEARCH_PARAMS", kSearchParams);
  defineNumber(isolate, exports, "POINTER_MOST_DEPTH", kMostDepth);
}
