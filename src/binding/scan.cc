// The compare loops of quellor/scan (lib/scan.js): a snapshot of a guest
// memory, or the values of a candidate list, compared with a value or with
// the values a previous step kept. The script reads the snapshots, checks
// the input and keeps the candidates; this file only takes buffers and
// numbers from V8 and runs plain loops over the bytes.
#include "scan.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "glue.h"

namespace {

// Value types and comparisons. The script reads their codes by name from
// SCAN_TYPES and SCAN_OPS (kTypeCodes, kOpCodes): text and byte patterns
// are both kBytes.
enum Type : std::uint32_t { kU8, kU16, kU32, kS8, kS16, kS32, kF32, kF64, kBytes };
// The tables, laid out by hand.
// clang-format off
enum Op : std::uint32_t {
  kEqual, kNotEqual, kLess, kGreater, kBetween,
  kChanged, kUnchanged, kIncreased, kDecreased, kIncreasedBy, kDecreasedBy,
};
constexpr NamedCode kTypeCodes[] = {
    {"u8", kU8}, {"u16", kU16}, {"u32", kU32}, {"s8", kS8}, {"s16", kS16},
    {"s32", kS32}, {"f32", kF32}, {"f64", kF64}, {"bytes", kBytes},
};
constexpr NamedCode kOpCodes[] = {
    {"equal", kEqual}, {"notEqual", kNotEqual}, {"less", kLess}, {"greater", kGreater},
    {"between", kBetween}, {"changed", kChanged}, {"unchanged", kUnchanged},
    {"increased", kIncreased}, {"decreased", kDecreased}, {"increasedBy", kIncreasedBy},
    {"decreasedBy", kDecreasedBy},
};
// clang-format on

// The numbers of a step, in the order of its Float64Array of parameters,
// kStepParams of them (exported as SCAN_STEP_PARAMS).
struct Step {
  std::uint32_t type, op;
  double a, b, tolerance;
  std::uint32_t stride;      // bytes between positions of a whole-memory sweep
  std::uint32_t from;        // a sweep's first position
  std::uint32_t widthBytes;  // of each value
  bool againstFirst;
};
constexpr std::size_t kStepParams = 9;

// The guest's big-endian bytes in this machine's order, for each width.
inline std::uint8_t fromBigEndian(std::uint8_t raw) { return raw; }
inline std::uint16_t fromBigEndian(std::uint16_t raw) { return __builtin_bswap16(raw); }
inline std::uint32_t fromBigEndian(std::uint32_t raw) { return __builtin_bswap32(raw); }
inline std::uint64_t fromBigEndian(std::uint64_t raw) { return __builtin_bswap64(raw); }

// Big-endian loads, as the guest stores its values.
template <typename T>
T load(const std::uint8_t* at) {
  using Raw = std::conditional_t<
      sizeof(T) == 1, std::uint8_t,
      std::conditional_t<sizeof(T) == 2, std::uint16_t,
                         std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  static_assert(sizeof(Raw) == sizeof(T), "a value is 1, 2, 4 or 8 bytes");
  Raw raw;
  std::memcpy(&raw, at, sizeof raw);
  raw = fromBigEndian(raw);
  T value;
  std::memcpy(&value, &raw, sizeof value);
  return value;
}

constexpr bool isValueOp(std::uint32_t op) { return op <= kBetween; }

// Whether a value passes: against the step's a and b, or against ref, the
// value a previous step kept. Floats: NaN equals nothing, and with a
// tolerance, equal means within it. Integer differences wrap in the type.
template <typename T, std::uint32_t OP>
struct Compare {
  T a, b;
  double aDouble, tolerance;

  static bool near(double x, double y, double tolerance) {
    return tolerance > 0 ? std::fabs(x - y) <= tolerance : x == y;
  }

  bool operator()(T value, T ref) const {
    constexpr bool kFloat = std::is_floating_point_v<T>;
    if constexpr (OP == kEqual) {
      if constexpr (kFloat) return near(value, a, tolerance);
      else return value == a;
    } else if constexpr (OP == kNotEqual) {
      if constexpr (kFloat) return !near(value, a, tolerance);
      else return value != a;
    } else if constexpr (OP == kLess) {
      return value < a;
    } else if constexpr (OP == kGreater) {
      return value > a;
    } else if constexpr (OP == kBetween) {
      return a <= value && value <= b;
    } else if constexpr (OP == kChanged) {
      if constexpr (kFloat) return !near(value, ref, tolerance);
      else return value != ref;
    } else if constexpr (OP == kUnchanged) {
      if constexpr (kFloat) return near(value, ref, tolerance);
      else return value == ref;
    } else if constexpr (OP == kIncreased) {
      return value > ref;
    } else if constexpr (OP == kDecreased) {
      return value < ref;
    } else if constexpr (OP == kIncreasedBy) {
      if constexpr (kFloat) return near(static_cast<double>(value) - ref, aDouble, tolerance);
      else return wrappedDifference(value, ref) == unsignedOf(a);
    } else {
      if constexpr (kFloat) return near(static_cast<double>(ref) - value, aDouble, tolerance);
      else return wrappedDifference(ref, value) == unsignedOf(a);
    }
  }

  // x - y in the type's width, reckoned unsigned: a signed difference can
  // overflow.
  template <typename U = T>
  static auto unsignedOf(U x) {
    return static_cast<std::make_unsigned_t<U>>(x);
  }
  template <typename U = T>
  static auto wrappedDifference(U x, U y) {
    return static_cast<std::make_unsigned_t<U>>(unsignedOf(x) - unsignedOf(y));
  }
};

// Where a step's survivors go: their offsets, their values now and their
// first values (when the step keeps them apart), up to capacity.
struct Out {
  std::uint32_t* offsets;
  std::uint8_t* values;
  std::uint8_t* first;  // null: the values are the first
  std::size_t capacity;
  std::size_t count;

  // The next value's place, while count < capacity: a value copied there
  // and tested there is kept by keepStaged, as it was tested.
  std::uint8_t* stage(std::size_t widthBytes) { return values + count * widthBytes; }
  void keepStaged(std::uint32_t offset, const std::uint8_t* firstValue, std::size_t widthBytes) {
    offsets[count] = offset;
    if (first != nullptr) std::memcpy(first + count * widthBytes, firstValue, widthBytes);
    ++count;
  }

  void keep(std::uint32_t offset, const std::uint8_t* value, const std::uint8_t* firstValue,
            std::size_t widthBytes) {
    std::memcpy(stage(widthBytes), value, widthBytes);
    keepStaged(offset, firstValue, widthBytes);
  }
};

// The sources a step compares: the memory now, and the previous and first
// values, either snapshots of the whole memory (indexed by offset) or one
// value per candidate (indexed by position in the list).
struct Sources {
  const std::uint8_t* memory;
  std::size_t memoryBytes;
  const std::uint32_t* offsets;  // null: every position of a sweep
  std::size_t candidates;
  const std::uint8_t* previous;
  const std::uint8_t* first;
};

// Positions per block of a sweep: a block is tested without branches, which
// the compiler makes vector code, and only a block with a hit is walked.
constexpr std::size_t kBlock = 16;

template <typename T, std::uint32_t OP>
void sweep(const Step& step, const Sources& in, const Compare<T, OP>& compare, Out* out) {
  constexpr std::size_t kWidth = sizeof(T);
  if (in.memoryBytes < kWidth) return;
  const std::size_t stride = step.stride;
  const std::size_t positions = (in.memoryBytes - kWidth) / stride + 1;
  const std::uint8_t* ref = step.againstFirst ? in.first : in.previous;
  // Equality of whole numbers holds in either byte order: the words are
  // compared as they lie, with the value's bytes turned once, which the
  // compiler makes plain vector compares.
  constexpr bool kRawEqual = OP == kEqual && std::is_integral_v<T>;
  T wanted;
  std::memcpy(&wanted, &compare.a, sizeof(T));
  wanted = load<T>(reinterpret_cast<const std::uint8_t*>(&wanted));
  // value: the bytes of the value at offset at.
  const auto passesValue = [&](const std::uint8_t* value, std::size_t at) {
    if constexpr (kRawEqual) {
      T raw;
      std::memcpy(&raw, value, sizeof(T));
      return raw == wanted;
    } else {
      return compare(load<T>(value), isValueOp(OP) ? T{} : load<T>(ref + at));
    }
  };
  const auto passes = [&](std::size_t at) { return passesValue(in.memory + at, at); };
  std::size_t index = step.from / stride;
  if constexpr (kRawEqual && kWidth == 1) {
    // A byte: memchr, the fastest way through memory that mostly lacks it.
    const int byte = static_cast<std::uint8_t>(wanted);
    while (index < positions && out->count < out->capacity) {
      const void* found = std::memchr(in.memory + index, byte, positions - index);
      if (found == nullptr) return;
      const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - in.memory);
      // The byte found, not the memory again, which may have changed since.
      const auto value = static_cast<std::uint8_t>(byte);
      out->keep(static_cast<std::uint32_t>(at), &value, in.first + at, kWidth);
      index = at + 1;
    }
    return;
  }
  while (index < positions && out->count < out->capacity) {
    const std::size_t end = index + kBlock <= positions ? index + kBlock : positions;
    bool any = false;
    if (stride == kWidth && end - index == kBlock) {
      for (std::size_t i = 0; i < kBlock; ++i) any |= passes((index + i) * kWidth);
    } else {
      for (std::size_t i = index; i < end; ++i) any |= passes(i * stride);
    }
    if (any) {
      for (; index < end && out->count < out->capacity; ++index) {
        const std::size_t at = index * stride;
        // Tested and kept from one copy: memory that changes under the
        // scan (the emulator's, mapped) keeps the value that passed.
        std::uint8_t value[kWidth];
        std::memcpy(value, in.memory + at, kWidth);
        if (passesValue(value, at))
          out->keep(static_cast<std::uint32_t>(at), value, in.first + at, kWidth);
      }
    }
    index = end;
  }
}

template <typename T, std::uint32_t OP>
void filter(const Sources& in, const Step& step, const Compare<T, OP>& compare, Out* out) {
  constexpr std::size_t kWidth = sizeof(T);
  const std::uint8_t* ref = step.againstFirst ? in.first : in.previous;
  for (std::size_t i = 0; i < in.candidates; ++i) {
    const std::uint32_t at = in.offsets[i];
    const T value = load<T>(in.memory + at);
    if (compare(value, isValueOp(OP) ? T{} : load<T>(ref + i * kWidth))) {
      out->keep(at, in.memory + at, in.first + i * kWidth, kWidth);
    }
  }
}

template <typename T, std::uint32_t OP>
void run(const Step& step, const Sources& in, Out* out) {
  Compare<T, OP> compare{static_cast<T>(step.a), static_cast<T>(step.b), step.a, step.tolerance};
  if (in.offsets == nullptr) sweep<T, OP>(step, in, compare, out);
  else filter<T, OP>(in, step, compare, out);
}

template <typename T>
void runType(const Step& step, const Sources& in, Out* out) {
  switch (step.op) {
    case kEqual: return run<T, kEqual>(step, in, out);
    case kNotEqual: return run<T, kNotEqual>(step, in, out);
    case kLess: return run<T, kLess>(step, in, out);
    case kGreater: return run<T, kGreater>(step, in, out);
    case kBetween: return run<T, kBetween>(step, in, out);
    case kChanged: return run<T, kChanged>(step, in, out);
    case kUnchanged: return run<T, kUnchanged>(step, in, out);
    case kIncreased: return run<T, kIncreased>(step, in, out);
    case kDecreased: return run<T, kDecreased>(step, in, out);
    case kIncreasedBy: return run<T, kIncreasedBy>(step, in, out);
    default: return run<T, kDecreasedBy>(step, in, out);
  }
}

// Text and byte patterns: equal (to the pattern, a mask byte 0 matching any
// byte), not equal, changed, unchanged.
bool matches(const std::uint8_t* at, const Bytes& pattern, const Bytes& mask) {
  for (std::size_t i = 0; i < pattern.lengthBytes; ++i) {
    if ((at[i] & mask.data[i]) != pattern.data[i]) return false;
  }
  return true;
}

void runBytes(const Step& step, const Sources& in, const Bytes& pattern, const Bytes& mask,
              Out* out) {
  const std::size_t width = step.widthBytes;
  const std::uint8_t* ref = step.againstFirst ? in.first : in.previous;
  const auto passes = [&](const std::uint8_t* value, const std::uint8_t* refValue) {
    switch (step.op) {
      case kEqual: return matches(value, pattern, mask);
      case kNotEqual: return !matches(value, pattern, mask);
      case kChanged: return std::memcmp(value, refValue, width) != 0;
      default: return std::memcmp(value, refValue, width) == 0;
    }
  };
  if (in.offsets != nullptr) {
    for (std::size_t i = 0; i < in.candidates; ++i) {
      const std::uint32_t at = in.offsets[i];
      if (passes(in.memory + at, ref + i * width)) {
        out->keep(at, in.memory + at, in.first + i * width, width);
      }
    }
    return;
  }
  if (in.memoryBytes < width) return;
  const std::size_t last = in.memoryBytes - width;
  // An exact pattern's first byte is found by memchr, much the fastest way
  // through memory that mostly doesn't hold it.
  const bool firstByteFixed = step.op == kEqual && mask.data[0] == 0xFF && step.stride == 1;
  for (std::size_t at = step.from; at <= last && out->count < out->capacity; at += step.stride) {
    if (firstByteFixed) {
      const void* found = std::memchr(in.memory + at, pattern.data[0], last + 1 - at);
      if (found == nullptr) return;
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - in.memory);
    }
    // Tested where it is kept, from one copy.
    std::uint8_t* value = out->stage(width);
    std::memcpy(value, in.memory + at, width);
    if (passes(value, ref + at))
      out->keepStaged(static_cast<std::uint32_t>(at), in.first + at, width);
  }
}

constexpr std::size_t kTypeWidth[] = {1, 2, 4, 1, 2, 4, 4, 8};
// The integer types' ranges, which the script keeps a step's numbers in.
constexpr double kTypeLeast[] = {0, 0, 0, -128, -32768, -2147483648.0};
constexpr double kTypeMost[] = {255, 65535, 4294967295.0, 127, 32767, 2147483647};

// A step's numbers, checked: false where they fit no step. pattern and
// mask are a text's or byte pattern's.
bool stepOf(const Bytes& params, const Bytes& pattern, const Bytes& mask, Step* step) {
  if (params.lengthBytes != kStepParams * sizeof(double)) return false;
  double p[kStepParams];
  std::memcpy(p, params.data, sizeof(p));
  for (const double number : {p[0], p[1], p[5], p[6], p[7]}) {
    if (!(number >= 0 && number <= 0xFFFFFFFFu) || number != std::floor(number)) return false;
  }
  *step = Step{static_cast<std::uint32_t>(p[0]),
               static_cast<std::uint32_t>(p[1]),
               p[2],
               p[3],
               p[4],
               static_cast<std::uint32_t>(p[5]),
               static_cast<std::uint32_t>(p[6]),
               static_cast<std::uint32_t>(p[7]),
               p[8] != 0};
  const std::size_t width = step->widthBytes;
  if (step->type > kBytes || step->op > kDecreasedBy || step->stride == 0 || width == 0 ||
      (step->type < kBytes && width != kTypeWidth[step->type]) ||
      (step->type == kBytes && (pattern.lengthBytes != width || mask.lengthBytes != width))) {
    return false;
  }
  // The integer types' values must be whole and in range: the script checks
  // them, and a cast of one that isn't would be undefined.
  if (step->type < kF32) {
    for (const double value : {step->a, step->b}) {
      if (!(value >= kTypeLeast[step->type] && value <= kTypeMost[step->type]) ||
          value != std::floor(value)) {
        return false;
      }
    }
  } else if (step->type == kF32) {
    for (const double value : {step->a, step->b}) {
      if (std::isfinite(value) && std::fabs(value) > 3.4028234663852886e38) return false;
    }
  }
  return true;
}

void runStep(const Step& step, const Sources& in, const Bytes& pattern, const Bytes& mask,
             Out* out) {
  switch (step.type) {
    case kU8: return runType<std::uint8_t>(step, in, out);
    case kU16: return runType<std::uint16_t>(step, in, out);
    case kU32: return runType<std::uint32_t>(step, in, out);
    case kS8: return runType<std::int8_t>(step, in, out);
    case kS16: return runType<std::int16_t>(step, in, out);
    case kS32: return runType<std::int32_t>(step, in, out);
    case kF32: return runType<float>(step, in, out);
    case kF64: return runType<double>(step, in, out);
    default: return runBytes(step, in, pattern, mask, out);
  }
}

// scan(params, memory, offsets, previous, first, pattern, mask, outOffsets,
// outValues, outFirst): runs one step and gives how many candidates it kept.
// params is a Float64Array: type, op, a, b, tolerance, stride, from, width,
// againstFirst. offsets undefined sweeps the memory from `from` (previous
// and first are then snapshots as long as it) and stops once outOffsets is
// full; otherwise previous and first hold a value per offset. outFirst
// undefined keeps no first values apart.
void scan(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] {
    throwTypeError(isolate, "scan: buffers that do not fit the step");
  };
  if (!args[0]->IsFloat64Array()) return fail();
  Bytes params, memory, offsets{nullptr, 0}, previous, first, pattern, mask, outOffsets, outValues,
      outFirst{nullptr, 0};
  if (!bytesOf(args[0], &params) || !args[1]->IsUint8Array() || !bytesOf(args[1], &memory) ||
      !(args[2]->IsUndefined() || (args[2]->IsUint32Array() && bytesOf(args[2], &offsets))) ||
      !args[3]->IsUint8Array() || !bytesOf(args[3], &previous) || !args[4]->IsUint8Array() ||
      !bytesOf(args[4], &first) || !args[5]->IsUint8Array() || !bytesOf(args[5], &pattern) ||
      !args[6]->IsUint8Array() || !bytesOf(args[6], &mask) || !args[7]->IsUint32Array() ||
      !bytesOf(args[7], &outOffsets) || !args[8]->IsUint8Array() || !bytesOf(args[8], &outValues) ||
      !(args[9]->IsUndefined() || (args[9]->IsUint8Array() && bytesOf(args[9], &outFirst)))) {
    return fail();
  }
  Step step;
  if (!stepOf(params, pattern, mask, &step)) return fail();
  const std::size_t width = step.widthBytes;
  const std::size_t candidates = offsets.lengthBytes / sizeof(std::uint32_t);
  const std::size_t capacity = outOffsets.lengthBytes / sizeof(std::uint32_t);
  const bool sweeping = args[2]->IsUndefined();
  // What each source must hold, and every candidate's value in memory.
  const std::size_t sourceBytes = sweeping ? memory.lengthBytes : candidates * width;
  if (previous.lengthBytes < sourceBytes || first.lengthBytes < sourceBytes ||
      outValues.lengthBytes < capacity * width ||
      (outFirst.data != nullptr && outFirst.lengthBytes < capacity * width) ||
      (!sweeping && capacity < candidates)) {
    return fail();
  }
  const auto* offsetWords = reinterpret_cast<const std::uint32_t*>(offsets.data);
  for (std::size_t i = 0; i < candidates; ++i) {
    if (memory.lengthBytes < width || offsetWords[i] > memory.lengthBytes - width) return fail();
  }
  const Sources in{memory.data, memory.lengthBytes, sweeping ? nullptr : offsetWords,
                   candidates,  previous.data,      first.data};
  Out out{reinterpret_cast<std::uint32_t*>(outOffsets.data), outValues.data, outFirst.data,
          capacity, 0};
  runStep(step, in, pattern, mask, &out);
  args.GetReturnValue().Set(static_cast<double>(out.count));
}

// A bitmap of positions: bit i (of byte i / 8, bit i % 8) is position i of a
// sweep, at offset i * stride. Read and written a 64-bit word at a time, in
// this machine's order, which must then be the bytes' order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a bitmap's words are little-endian");
constexpr std::size_t kWordBits = 64;
constexpr std::size_t bitmapBytes(std::size_t positions) {
  return (positions + kWordBits - 1) / kWordBits * sizeof(std::uint64_t);
}

std::uint64_t wordAt(const std::uint8_t* bits, std::size_t word) {
  std::uint64_t value;
  std::memcpy(&value, bits + word * sizeof value, sizeof value);
  return value;
}

// Sets outBits' bit for each position from `from` below positions that
// bits holds (null: every one) and that passes; gives how many it set.
template <typename Passes>
std::size_t sweepBits(std::size_t from, std::size_t positions, const std::uint8_t* bits,
                      const Passes& passes, std::uint8_t* outBits) {
  std::size_t count = 0;
  for (std::size_t word = from / kWordBits; word * kWordBits < positions; ++word) {
    const std::size_t base = word * kWordBits;
    const std::size_t start = from > base ? from - base : 0;
    const std::size_t end = positions - base < kWordBits ? positions - base : kWordBits;
    std::uint64_t wanted = bits == nullptr ? ~std::uint64_t{0} : wordAt(bits, word);
    if (start > 0) wanted &= ~std::uint64_t{0} << start;
    if (end < kWordBits) wanted &= (std::uint64_t{1} << end) - 1;
    if (wanted == 0) continue;
    std::uint64_t got = 0;
    // A whole word is tested without branches, which the compiler makes
    // vector code.
    if (start == 0 && end == kWordBits) {
      for (std::size_t i = 0; i < kWordBits; ++i) got |= std::uint64_t{passes(base + i)} << i;
    } else {
      for (std::size_t i = start; i < end; ++i) got |= std::uint64_t{passes(base + i)} << i;
    }
    got &= wanted;
    if (got == 0) continue;
    const std::uint64_t kept = wordAt(outBits, word) | got;
    std::memcpy(outBits + word * sizeof kept, &kept, sizeof kept);
    count += static_cast<std::size_t>(__builtin_popcountll(got));
  }
  return count;
}

template <typename T, std::uint32_t OP>
std::size_t runBits(const Step& step, const Sources& in, const std::uint8_t* bits,
                    std::uint8_t* outBits) {
  const Compare<T, OP> compare{static_cast<T>(step.a), static_cast<T>(step.b), step.a,
                               step.tolerance};
  const std::size_t stride = step.stride;
  const std::uint8_t* ref = step.againstFirst ? in.first : in.previous;
  const std::size_t positions = (in.memoryBytes - sizeof(T)) / stride + 1;
  return sweepBits(
      step.from / stride, positions, bits,
      [&](std::size_t i) {
        const std::size_t at = i * stride;
        return compare(load<T>(in.memory + at), isValueOp(OP) ? T{} : load<T>(ref + at));
      },
      outBits);
}

template <typename T>
std::size_t runBitsType(const Step& step, const Sources& in, const std::uint8_t* bits,
                        std::uint8_t* outBits) {
  switch (step.op) {
    case kEqual: return runBits<T, kEqual>(step, in, bits, outBits);
    case kNotEqual: return runBits<T, kNotEqual>(step, in, bits, outBits);
    case kLess: return runBits<T, kLess>(step, in, bits, outBits);
    case kGreater: return runBits<T, kGreater>(step, in, bits, outBits);
    case kBetween: return runBits<T, kBetween>(step, in, bits, outBits);
    case kChanged: return runBits<T, kChanged>(step, in, bits, outBits);
    case kUnchanged: return runBits<T, kUnchanged>(step, in, bits, outBits);
    case kIncreased: return runBits<T, kIncreased>(step, in, bits, outBits);
    case kDecreased: return runBits<T, kDecreased>(step, in, bits, outBits);
    case kIncreasedBy: return runBits<T, kIncreasedBy>(step, in, bits, outBits);
    default: return runBits<T, kDecreasedBy>(step, in, bits, outBits);
  }
}

std::size_t runBitsBytes(const Step& step, const Sources& in, const Bytes& pattern,
                         const Bytes& mask, const std::uint8_t* bits, std::uint8_t* outBits) {
  const std::size_t width = step.widthBytes;
  const std::uint8_t* ref = step.againstFirst ? in.first : in.previous;
  const std::size_t positions = (in.memoryBytes - width) / step.stride + 1;
  return sweepBits(
      step.from / step.stride, positions, bits,
      [&](std::size_t i) {
        const std::size_t at = i * step.stride;
        switch (step.op) {
          case kEqual: return matches(in.memory + at, pattern, mask);
          case kNotEqual: return !matches(in.memory + at, pattern, mask);
          case kChanged: return std::memcmp(in.memory + at, ref + at, width) != 0;
          default: return std::memcmp(in.memory + at, ref + at, width) == 0;
        }
      },
      outBits);
}

// scanBits(params, memory, bits, previous, first, pattern, mask, outBits):
// a sweep, as scan's with no offsets, of memory's positions from `from`
// that bits holds (undefined: every one), against previous and first,
// snapshots as long as memory. It sets each survivor's bit in outBits and
// gives how many it set.
void scanBits(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] {
    throwTypeError(isolate, "scanBits: buffers that do not fit the step");
  };
  Bytes params, memory, bits{nullptr, 0}, previous, first, pattern, mask, outBits;
  if (!args[0]->IsFloat64Array() || !bytesOf(args[0], &params) || !args[1]->IsUint8Array() ||
      !bytesOf(args[1], &memory) ||
      !(args[2]->IsUndefined() || (args[2]->IsUint8Array() && bytesOf(args[2], &bits))) ||
      !args[3]->IsUint8Array() || !bytesOf(args[3], &previous) || !args[4]->IsUint8Array() ||
      !bytesOf(args[4], &first) || !args[5]->IsUint8Array() || !bytesOf(args[5], &pattern) ||
      !args[6]->IsUint8Array() || !bytesOf(args[6], &mask) || !args[7]->IsUint8Array() ||
      !bytesOf(args[7], &outBits)) {
    return fail();
  }
  Step step;
  if (!stepOf(params, pattern, mask, &step)) return fail();
  if (memory.lengthBytes < step.widthBytes) return args.GetReturnValue().Set(0.0);
  const std::size_t positions = (memory.lengthBytes - step.widthBytes) / step.stride + 1;
  const std::size_t needBytes = bitmapBytes(positions);
  if (previous.lengthBytes < memory.lengthBytes || first.lengthBytes < memory.lengthBytes ||
      outBits.lengthBytes < needBytes || (bits.data != nullptr && bits.lengthBytes < needBytes)) {
    return fail();
  }
  const Sources in{memory.data, memory.lengthBytes, nullptr, 0, previous.data, first.data};
  std::size_t count;
  switch (step.type) {
    case kU8: count = runBitsType<std::uint8_t>(step, in, bits.data, outBits.data); break;
    case kU16: count = runBitsType<std::uint16_t>(step, in, bits.data, outBits.data); break;
    case kU32: count = runBitsType<std::uint32_t>(step, in, bits.data, outBits.data); break;
    case kS8: count = runBitsType<std::int8_t>(step, in, bits.data, outBits.data); break;
    case kS16: count = runBitsType<std::int16_t>(step, in, bits.data, outBits.data); break;
    case kS32: count = runBitsType<std::int32_t>(step, in, bits.data, outBits.data); break;
    case kF32: count = runBitsType<float>(step, in, bits.data, outBits.data); break;
    case kF64: count = runBitsType<double>(step, in, bits.data, outBits.data); break;
    default: count = runBitsBytes(step, in, pattern, mask, bits.data, outBits.data); break;
  }
  args.GetReturnValue().Set(static_cast<double>(count));
}

// gatherBits(stride, width, memory, bits, first, outOffsets, outValues,
// outFirst): the positions bits holds as a list, in order: each one's
// offset, its value in memory and, where outFirst is given, its value in
// first (a snapshot as long as memory). Gives how many; outOffsets must
// have room for them all.
void gatherBits(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] {
    throwTypeError(isolate, "gatherBits: buffers that do not fit the list");
  };
  Bytes memory, bits, first{nullptr, 0}, outOffsets, outValues, outFirst{nullptr, 0};
  if (!args[0]->IsUint32() || !args[1]->IsUint32() || !args[2]->IsUint8Array() ||
      !bytesOf(args[2], &memory) || !args[3]->IsUint8Array() || !bytesOf(args[3], &bits) ||
      !(args[4]->IsUndefined() || (args[4]->IsUint8Array() && bytesOf(args[4], &first))) ||
      !args[5]->IsUint32Array() || !bytesOf(args[5], &outOffsets) || !args[6]->IsUint8Array() ||
      !bytesOf(args[6], &outValues) ||
      !(args[7]->IsUndefined() || (args[7]->IsUint8Array() && bytesOf(args[7], &outFirst)))) {
    return fail();
  }
  const std::size_t stride = args[0].As<v8::Uint32>()->Value();
  const std::size_t width = args[1].As<v8::Uint32>()->Value();
  const std::size_t capacity = outOffsets.lengthBytes / sizeof(std::uint32_t);
  // An empty array's data may be null: whether first is given is its argument's.
  const bool withFirst = !args[4]->IsUndefined();
  if (stride == 0 || width == 0 || memory.lengthBytes < width ||
      withFirst == args[7]->IsUndefined() ||
      (withFirst && first.lengthBytes < memory.lengthBytes) ||
      outValues.lengthBytes < capacity * width ||
      (withFirst && outFirst.lengthBytes < capacity * width)) {
    return fail();
  }
  const std::size_t positions = (memory.lengthBytes - width) / stride + 1;
  if (bits.lengthBytes < bitmapBytes(positions)) return fail();
  Out out{reinterpret_cast<std::uint32_t*>(outOffsets.data), outValues.data,
          withFirst ? outFirst.data : nullptr, capacity, 0};
  for (std::size_t word = 0; word * kWordBits < positions; ++word) {
    for (std::uint64_t set = wordAt(bits.data, word); set != 0; set &= set - 1) {
      const std::size_t at =
          (word * kWordBits + static_cast<std::size_t>(__builtin_ctzll(set))) * stride;
      // Bits past the last position are never set; a bitmap that has them fits no list.
      if (at > memory.lengthBytes - width || out.count == capacity) return fail();
      out.keep(static_cast<std::uint32_t>(at), memory.data + at,
               withFirst ? first.data + at : nullptr, width);
    }
  }
  args.GetReturnValue().Set(static_cast<double>(out.count));
}

// What a sweep in place needs inside the look.
struct InPlace {
  const Step* step;
  const Bytes* pattern;
  const Bytes* mask;
  Out* out;
};

void sweepInPlace(const unsigned char* bytes, std::size_t byteCount, void* context) {
  const InPlace& scan = *static_cast<const InPlace*>(context);
  // A first scan compares with values alone: the memory stands for the
  // snapshots it reads none of.
  const Sources in{bytes, byteCount, nullptr, 0, bytes, bytes};
  runStep(*scan.step, in, *scan.pattern, *scan.mask, scan.out);
}

// scanMapped(memory, byteLength, params, pattern, mask, outOffsets,
// outValues): a first scan's sweep, as scan's with no offsets, of the
// attached emulator's memory number memory (0 MEM1, 1 MEM2), its first
// byteLength bytes, compared where they lie mapped, with no snapshot. Gives
// how many candidates it kept; or -1 where nothing it found stands (not
// mapped, not attached, the emulator or its object gone, the object shrunk
// under the scan), and the script reads the memory instead.
void scanMapped(const v8::FunctionCallbackInfo<v8::Value>& args) {
  v8::Isolate* isolate = args.GetIsolate();
  const auto fail = [isolate] {
    throwTypeError(isolate, "scanMapped: buffers that do not fit the step");
  };
  Bytes params, pattern, mask, outOffsets, outValues;
  if (!args[0]->IsUint32() || !args[1]->IsUint32() || !args[2]->IsFloat64Array() ||
      !bytesOf(args[2], &params) || !args[3]->IsUint8Array() || !bytesOf(args[3], &pattern) ||
      !args[4]->IsUint8Array() || !bytesOf(args[4], &mask) || !args[5]->IsUint32Array() ||
      !bytesOf(args[5], &outOffsets) || !args[6]->IsUint8Array() || !bytesOf(args[6], &outValues)) {
    return fail();
  }
  Step step;
  if (!stepOf(params, pattern, mask, &step) || !isValueOp(step.op)) return fail();
  const std::size_t capacity = outOffsets.lengthBytes / sizeof(std::uint32_t);
  if (outValues.lengthBytes < capacity * step.widthBytes) return fail();
  Out out{reinterpret_cast<std::uint32_t*>(outOffsets.data), outValues.data, nullptr, capacity, 0};
  InPlace context{&step, &pattern, &mask, &out};
  bool looked;
  const platform::ErrorCode error =
      lookAtTrackerMemory(args[0].As<v8::Uint32>()->Value(), 0, args[1].As<v8::Uint32>()->Value(),
                          sweepInPlace, &context, &looked);
  args.GetReturnValue().Set(looked && error == 0 ? static_cast<double>(out.count) : -1.0);
}

}  // namespace

void installScan(v8::Local<v8::Object> exports) {
  installFunction(exports, "scan", scan);
  installFunction(exports, "scanMapped", scanMapped);
  installFunction(exports, "scanBits", scanBits);
  installFunction(exports, "gatherBits", gatherBits);
  installPointerScan(exports);
  v8::Isolate* isolate = v8::Isolate::GetCurrent();
  v8::HandleScope scope(isolate);
  defineCodes(isolate, exports, "SCAN_TYPES", kTypeCodes);
  defineCodes(isolate, exports, "SCAN_OPS", kOpCodes);
  defineNumber(isolate, exports, "SCAN_STEP_PARAMS", kStepParams);
}
