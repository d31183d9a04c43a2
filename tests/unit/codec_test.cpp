/*
 * Drives the codec over plain byte buffers and compares bytes, results and positions with fixed
 * tables. Each call gets the bytes, their size and a position by reference; success moves the
 * position past the bytes used, and a refused call must leave it where it was. Typed values and
 * raw runs follow different end rules: a typed value needs one byte beyond itself, while a run may
 * reach the last byte and is cut short there.
 */
#include "messaging/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace drz {
namespace {

// Filler for bytes a call must not change. No write tested against it stores 0xAA, so an
// overwritten guard byte cannot look untouched.
constexpr uint8_t kUntouched = 0xAA;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Bytes = std::vector<uint8_t>;

const char* name_of(Scalar type) {
  switch (type) {
    case Scalar::Int8:
      return "Int8";
    case Scalar::Int16:
      return "Int16";
    case Scalar::Int32:
      return "Int32";
    case Scalar::UInt8:
      return "UInt8";
    case Scalar::UInt16:
      return "UInt16";
    case Scalar::UInt32:
      return "UInt32";
    case Scalar::Float:
      return "Float";
  }
  return "?";
}

// Widths are written out here rather than taken from the codec, so a wrong width there fails a
// test.
uint32_t width_of(Scalar type) {
  switch (type) {
    case Scalar::Int8:
    case Scalar::UInt8:
      return 1;
    case Scalar::Int16:
    case Scalar::UInt16:
      return 2;
    case Scalar::Int32:
    case Scalar::UInt32:
    case Scalar::Float:
      return 4;
  }
  return 0;
}

constexpr Scalar kAllTypes[] = {Scalar::Int8,   Scalar::Int16,  Scalar::Int32, Scalar::UInt8,
                                Scalar::UInt16, Scalar::UInt32, Scalar::Float};

// Bytes in buffer order with single spaces between: {0x02, 0x01} gives "02 01". Compared as text,
// a failed check prints both runs readably.
std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i != 0) out += ' ';
    out += two;
  }
  return out;
}

std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

std::string describe(Scalar type, double value) {
  char text[48];
  std::snprintf(text, sizeof text, "%s %.17g", name_of(type), value);
  return text;
}

// One value and the bytes it must become, lowest address first. The length of `bytes` also sets
// the buffer's size, so it has to equal the type's width.
struct WriteCase {
  Scalar type;
  double value;
  Bytes bytes;
};

// Each value is written at position 0 of a buffer one byte longer than the value, which the
// write must leave alone.
const WriteCase kWrites[] = {
    {Scalar::UInt16, 258, {0x02, 0x01}},
    {Scalar::UInt8, 300, {0xFF}},
    {Scalar::UInt8, -5, {0x00}},
    {Scalar::UInt8, 255.9, {0xFF}},
    {Scalar::UInt8, -0.5, {0x00}},
    {Scalar::UInt8, 254.99, {0xFE}},
    {Scalar::UInt8, kInf, {0xFF}},
    {Scalar::UInt8, -kInf, {0x00}},
    {Scalar::Int8, -1.9, {0xFF}},
    {Scalar::Int8, 2.9, {0x02}},
    {Scalar::Int8, -2.9, {0xFE}},
    {Scalar::Int8, 127, {0x7F}},
    {Scalar::Int8, 128, {0x7F}},
    {Scalar::Int8, -128, {0x80}},
    {Scalar::Int8, -129, {0x80}},
    {Scalar::Int8, -128.5, {0x80}},
    {Scalar::Int16, 1e5, {0xFF, 0x7F}},
    {Scalar::Int16, -1e5, {0x00, 0x80}},
    {Scalar::Int16, -32768, {0x00, 0x80}},
    {Scalar::Int16, -1, {0xFF, 0xFF}},
    {Scalar::Int16, 0x1234, {0x34, 0x12}},
    {Scalar::UInt16, 65535, {0xFF, 0xFF}},
    {Scalar::UInt16, 65536, {0xFF, 0xFF}},
    {Scalar::UInt16, -1, {0x00, 0x00}},
    {Scalar::Int32, kInf, {0xFF, 0xFF, 0xFF, 0x7F}},
    {Scalar::Int32, -kInf, {0x00, 0x00, 0x00, 0x80}},
    {Scalar::Int32, 7, {0x07, 0x00, 0x00, 0x00}},
    {Scalar::Int32, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
    {Scalar::Int32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
    {Scalar::Int32, 2147483647.5, {0xFF, 0xFF, 0xFF, 0x7F}},
    {Scalar::Int32, 2147483648.0, {0xFF, 0xFF, 0xFF, 0x7F}},
    {Scalar::Int32, -2147483648.9, {0x00, 0x00, 0x00, 0x80}},
    {Scalar::Int32, -2147483647.9, {0x01, 0x00, 0x00, 0x80}},
    {Scalar::UInt32, -1, {0x00, 0x00, 0x00, 0x00}},
    {Scalar::UInt32, 1e10, {0xFF, 0xFF, 0xFF, 0xFF}},
    {Scalar::UInt32, 4294967295.0, {0xFF, 0xFF, 0xFF, 0xFF}},
    {Scalar::UInt32, 4294967294.9, {0xFE, 0xFF, 0xFF, 0xFF}},
    {Scalar::UInt32, 2147483648.0, {0x00, 0x00, 0x00, 0x80}},
    {Scalar::UInt32, 0xDEADBEEF, {0xEF, 0xBE, 0xAD, 0xDE}},
    {Scalar::UInt32, kInf, {0xFF, 0xFF, 0xFF, 0xFF}},
    {Scalar::Int8, kNaN, {0x00}},
    {Scalar::Int16, kNaN, {0x00, 0x00}},
    {Scalar::Int32, kNaN, {0x00, 0x00, 0x00, 0x00}},
    {Scalar::UInt8, kNaN, {0x00}},
    {Scalar::UInt16, kNaN, {0x00, 0x00}},
    {Scalar::UInt32, kNaN, {0x00, 0x00, 0x00, 0x00}},
    {Scalar::Int32, -kNaN, {0x00, 0x00, 0x00, 0x00}},
    {Scalar::Float, 0.1, {0xCD, 0xCC, 0xCC, 0x3D}},
    {Scalar::Float, 1.0, {0x00, 0x00, 0x80, 0x3F}},
    {Scalar::Float, -2.5, {0x00, 0x00, 0x20, 0xC0}},
    {Scalar::Float, -0.0, {0x00, 0x00, 0x00, 0x80}},
    {Scalar::Float, 1e39, {0x00, 0x00, 0x80, 0x7F}},
    {Scalar::Float, -1e39, {0x00, 0x00, 0x80, 0xFF}},
    {Scalar::Float, kInf, {0x00, 0x00, 0x80, 0x7F}},
    {Scalar::Float, 0x1.fffffep127, {0xFF, 0xFF, 0x7F, 0x7F}},         // the largest single
    {Scalar::Float, 0x1.fffffefffffffp127, {0xFF, 0xFF, 0x7F, 0x7F}},  // nearer to it than beyond
    {Scalar::Float, 0x1.ffffffp127, {0x00, 0x00, 0x80, 0x7F}},         // halfway: rounds out
    {Scalar::Float, 0x1.000001p0, {0x00, 0x00, 0x80, 0x3F}},           // tie, down to even
    {Scalar::Float, 0x1.000003p0, {0x02, 0x00, 0x80, 0x3F}},           // tie, up to even
    {Scalar::Float, 0x1.0000010000001p0, {0x01, 0x00, 0x80, 0x3F}},    // just past the tie
    {Scalar::Float, 0x1p-149, {0x01, 0x00, 0x00, 0x00}},               // smallest subnormal
    {Scalar::Float, 0x1p-150, {0x00, 0x00, 0x00, 0x00}},               // tie, down to zero
    {Scalar::Float, 0x1.8p-149, {0x02, 0x00, 0x00, 0x00}},             // tie, up to even
};

TEST(Codec, WritesStoreLittleEndianClampedTruncatedValues) {
  for (const WriteCase& c : kWrites) {
    SCOPED_TRACE(describe(c.type, c.value));
    const auto n = static_cast<uint32_t>(c.bytes.size());
    ASSERT_EQ(n, width_of(c.type));
    Bytes buffer(n + 1, kUntouched);
    uint32_t position = 0;
    ASSERT_TRUE(write_scalar(c.type, c.value, buffer.data(), n + 1, position));
    EXPECT_EQ(hex(buffer.data(), n), hex(c.bytes));
    EXPECT_EQ(buffer[n], kUntouched);
    EXPECT_EQ(position, n);
  }
}

// NaN has many bit patterns, so Float NaN has no row in kWrites and is tested by its form: all
// exponent bits set and a fraction that is not zero. With a zero fraction the same exponent would
// mean infinity.
TEST(Codec, FloatNaNStaysNaN) {
  for (double nan : {kNaN, -kNaN}) {
    Bytes buffer(5, 0);
    uint32_t position = 0;
    ASSERT_TRUE(write_scalar(Scalar::Float, nan, buffer.data(), 5, position));
    const uint32_t bits = uint32_t{buffer[0]} | uint32_t{buffer[1]} << 8 |
                          uint32_t{buffer[2]} << 16 | uint32_t{buffer[3]} << 24;
    EXPECT_EQ(bits & 0x7F800000u, 0x7F800000u) << hex(buffer);
    EXPECT_NE(bits & 0x007FFFFFu, 0u) << hex(buffer);
    // The write left the position at 4, where a 4-byte read in 5 bytes would be refused.
    position = 0;
    auto back = read_scalar(Scalar::Float, buffer.data(), 5, position);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(*back));
  }
}

struct ReadCase {
  Scalar type;
  Bytes bytes;
  double value;
};

// Several byte runs appear under both a signed and an unsigned type, since the type alone decides
// the sign: FF is -1 as Int8 and 255 as UInt8. NaN has no row, as it never compares equal to
// itself.
const ReadCase kReads[] = {
    {Scalar::Int8, {0xFF}, -1},
    {Scalar::UInt8, {0xFF}, 255},
    {Scalar::Int8, {0x80}, -128},
    {Scalar::Int8, {0x7F}, 127},
    {Scalar::UInt8, {0x80}, 128},
    {Scalar::Int16, {0x00, 0x80}, -32768},
    {Scalar::Int16, {0xFF, 0x7F}, 32767},
    {Scalar::Int16, {0x02, 0x01}, 258},
    {Scalar::UInt16, {0xFF, 0xFF}, 65535},
    {Scalar::UInt16, {0x00, 0x80}, 32768},
    {Scalar::Int32, {0xFF, 0xFF, 0xFF, 0xFF}, -1},
    {Scalar::UInt32, {0xFF, 0xFF, 0xFF, 0xFF}, 4294967295.0},
    {Scalar::Int32, {0x00, 0x00, 0x00, 0x80}, -2147483648.0},
    {Scalar::Int32, {0xFF, 0xFF, 0xFF, 0x7F}, 2147483647},
    {Scalar::UInt32, {0x00, 0x00, 0x00, 0x80}, 2147483648.0},
    {Scalar::Int32, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {Scalar::Float, {0xCD, 0xCC, 0xCC, 0x3D}, 0x1.99999ap-4},  // above 0.1, not 0.1
    {Scalar::Float, {0x00, 0x00, 0x80, 0x7F}, kInf},
    {Scalar::Float, {0x00, 0x00, 0x80, 0xFF}, -kInf},
    {Scalar::Float, {0xFF, 0xFF, 0x7F, 0x7F}, 0x1.fffffep127},
    {Scalar::Float, {0x01, 0x00, 0x00, 0x00}, 0x1p-149},
    {Scalar::Float, {0x00, 0x00, 0x20, 0xC0}, -2.5},
};

// Exact comparison works here: a double holds every 32-bit integer and every single without
// rounding.
TEST(Codec, ReadsExtendOrWidenExactly) {
  for (const ReadCase& c : kReads) {
    SCOPED_TRACE(std::string(name_of(c.type)) + " " + hex(c.bytes));
    const auto n = static_cast<uint32_t>(c.bytes.size());
    ASSERT_EQ(n, width_of(c.type));
    Bytes buffer = c.bytes;
    buffer.push_back(kUntouched);
    uint32_t position = 0;
    auto value = read_scalar(c.type, buffer.data(), n + 1, position);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.value);
    EXPECT_EQ(position, n);
  }
}

// An access of n bytes passes only while position + n < size, strictly, so the buffer's last byte
// is out of reach of typed values.
TEST(Codec, TypedAccessNeedsOneByteToSpare) {
  for (Scalar type : kAllTypes) {
    SCOPED_TRACE(name_of(type));
    const uint32_t n = width_of(type);
    for (uint32_t size = 0; size <= n; ++size) {  // n bytes or fewer refuse every access
      // The vector has n + 1 bytes whatever `size` claims, so a write wrongly accepted lands
      // inside it and shows in the comparison below.
      Bytes buffer(n + 1, kUntouched);
      uint32_t position = 0;
      EXPECT_FALSE(write_scalar(type, 1, buffer.data(), size, position)) << size;
      EXPECT_FALSE(read_scalar(type, buffer.data(), size, position)) << size;
      EXPECT_EQ(position, 0u);
      EXPECT_EQ(buffer, Bytes(n + 1, kUntouched));
    }
    // In a buffer of 10 bytes the last accepted start is 9 - n; from 10 - n on all is refused.
    for (uint32_t position = 0; position <= 10; ++position) {
      Bytes buffer(10, kUntouched);
      uint32_t at = position;
      // For n = 4, start 5 gives 9 < 10 and passes; start 6 gives 10 and is refused.
      const bool fits = position + n < 10;
      EXPECT_EQ(write_scalar(type, 1, buffer.data(), 10, at), fits) << position;
      EXPECT_EQ(at, fits ? position + n : position);
      EXPECT_EQ(buffer[9], kUntouched);
      at = position;
      EXPECT_EQ(read_scalar(type, buffer.data(), 10, at).has_value(), fits) << position;
      EXPECT_EQ(at, fits ? position + n : position);
    }
  }
}

TEST(Codec, BoundsTestCannotWrap) {
  // A sum position + n that wrapped around would pass as small; the access must be refused
  // before any byte is touched.
  uint8_t bytes[8] = {};
  constexpr uint32_t kHuge = 0xFFFFFFFFu;
  for (Scalar type : kAllTypes) {
    // With n = 4 and back = 1 the position is 0xFFFFFFFE, and adding 4 in 32 bits gives 2, far
    // below the size. At back = n the sum equals the size without wrapping, and the strict
    // comparison refuses it.
    for (uint32_t back = 0; back <= width_of(type); ++back) {
      uint32_t position = kHuge - back;
      EXPECT_FALSE(write_scalar(type, 1, bytes, kHuge, position)) << name_of(type) << back;
      EXPECT_FALSE(read_scalar(type, bytes, kHuge, position)) << name_of(type) << back;
      EXPECT_EQ(position, kHuge - back);
    }
  }
}

TEST(Codec, SequentialWritesStopOneByteShortOfTheEnd) {
  Bytes buffer(3, 0);
  uint32_t position = 0;
  EXPECT_TRUE(write_scalar(Scalar::UInt8, 1, buffer.data(), 3, position));
  EXPECT_TRUE(write_scalar(Scalar::UInt8, 1, buffer.data(), 3, position));
  // This write would start at 2, and 2 + 1 is not below 3, so the last byte keeps its 0.
  EXPECT_FALSE(write_scalar(Scalar::UInt8, 1, buffer.data(), 3, position));
  EXPECT_EQ(buffer, (Bytes{1, 1, 0}));
  EXPECT_EQ(position, 2u);
}

TEST(Codec, UnalignedPositionsWork) {
  Bytes buffer(9, 0);
  uint32_t position = 1;
  ASSERT_TRUE(write_scalar(Scalar::UInt32, 0x04030201, buffer.data(), 9, position));
  ASSERT_TRUE(write_scalar(Scalar::Int16, -2, buffer.data(), 9, position));
  EXPECT_EQ(hex(buffer), "00 01 02 03 04 FE FF 00 00");
  position = 1;
  EXPECT_EQ(read_scalar(Scalar::UInt32, buffer.data(), 9, position), 0x04030201);
  EXPECT_EQ(read_scalar(Scalar::Int16, buffer.data(), 9, position), -2);
  EXPECT_EQ(position, 7u);
}

// Shared by the read and write tables. `count` is what the caller asks for; `length` is the
// smaller of `count` and size - position.
struct DataCase {
  uint32_t size;
  uint32_t position;
  uint32_t count;
  uint32_t length;  // of the run handed back
};

// Unlike typed values, a run may take the last byte: {4, 0, 4, 4} reads all four. With count
// 0xFFFFFFFF at position 3 the sum would wrap to 2, so the count has to be held against the 7
// bytes left.
const DataCase kReadData[] = {
    {10, 0, 4, 4},  {10, 3, 7, 7}, {10, 3, 8, 7}, {10, 3, 0xFFFFFFFF, 7}, {10, 3, 0, 0},
    {10, 10, 5, 0}, {10, 9, 1, 1}, {4, 0, 4, 4},  {0, 0, 10, 0},          {10, 0, 0x80000000, 10},
};

TEST(Codec, ReadDataClampsToTheEnd) {
  Bytes buffer(10);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i + 1);
  for (const DataCase& c : kReadData) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.position) + " " +
                 std::to_string(c.count));
    uint32_t position = c.position;
    auto run = read_data(buffer.data(), c.size, position, c.count);
    ASSERT_TRUE(run);
    // The run points into the buffer itself, so it is good only as long as those bytes stay.
    EXPECT_EQ(run->data, buffer.data() + c.position);
    EXPECT_EQ(run->length, c.length);
    EXPECT_EQ(position, c.position + c.length);
  }
}

// Counts stop at 6, the letters in the test's text. {10, 8, 6, 2} stores "ab" in bytes 8 and 9 and
// drops the other four.
const DataCase kWriteData[] = {
    {3, 0, 3, 3},  {4, 0, 6, 4},  {10, 8, 6, 2}, {10, 10, 6, 0},
    {10, 2, 0, 0}, {10, 2, 3, 3}, {0, 0, 6, 0},
};

TEST(Codec, WriteDataDropsWhatDoesNotFit) {
  const char text[] = "abcdef";
  for (const DataCase& c : kWriteData) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.position) + " " +
                 std::to_string(c.count));
    Bytes buffer(c.size + 1, kUntouched);  // the extra byte lies beyond the size
    uint32_t position = c.position;
    EXPECT_EQ(write_data(buffer.data(), c.size, position, text, c.count), c.length);
    EXPECT_EQ(position, c.position + c.length);
    Bytes expected(c.size + 1, kUntouched);
    for (uint32_t i = 0; i < c.length; ++i) expected[c.position + i] = uint8_t(text[i]);
    EXPECT_EQ(hex(buffer), hex(expected));
  }
}

// The length alone decides how much is copied: zero bytes in the text are data and do not end it.
TEST(Codec, WriteDataTakesZeroBytesAndLengthsBeyond32Bits) {
  Bytes buffer(4, kUntouched);
  uint32_t position = 0;
  const char text[] = {'x', '\0', 'y', '\0'};
  EXPECT_EQ(write_data(buffer.data(), 4, position, text, 4), 4u);
  EXPECT_EQ(hex(buffer), "78 00 79 00");
  if (sizeof(size_t) > sizeof(uint32_t)) {
    // Only the 4 bytes that fit are read, so a short text may claim any length here.
    position = 0;
    // Equals 0x100000001, whose low 32 bits are 1: a length cut to 32 bits would write one byte
    // instead of 4. Where size_t has 32 bits the sum itself would wrap, hence the condition above.
    const size_t vast = size_t{0xFFFFFFFFu} + 2;
    EXPECT_EQ(write_data(buffer.data(), 4, position, "abcd", vast), 4u);
    EXPECT_EQ(hex(buffer), "61 62 63 64");
  }
}

TEST(Codec, SeekClampsToTheEnd) {
  const struct {
    uint32_t offset;
    uint32_t position;
  } cases[] = {{2, 2}, {0, 0}, {9, 9}, {10, 10}, {25, 10}, {0xFFFFFFFF, 10}, {0x80000000, 10}};
  uint8_t bytes[10] = {};
  for (const auto& c : cases) {
    // Starting at 5 shows that offsets count from the start of the buffer: 2 leads to 2, not 7.
    // The largest offsets would be negative as signed numbers, yet must stop at 10 too.
    uint32_t position = 5;
    seek(bytes, 10, position, c.offset);
    EXPECT_EQ(position, c.position) << c.offset;
  }
}

// The size stays 10 and the positions are in range, so bounds alone would let these calls through;
// the null pointer has to be tested for itself. read_data gives no result here, whereas at the end
// of a buffer it gives a run of length 0.
TEST(Codec, GoneBytesRefuseEverything) {
  for (Scalar type : kAllTypes) {
    uint32_t position = 0;
    EXPECT_FALSE(read_scalar(type, nullptr, 10, position)) << name_of(type);
    EXPECT_FALSE(write_scalar(type, 1, nullptr, 10, position)) << name_of(type);
    EXPECT_EQ(position, 0u);
  }
  uint32_t position = 3;
  EXPECT_FALSE(read_data(nullptr, 10, position, 4));
  EXPECT_EQ(write_data(nullptr, 10, position, "ab", 2), 0u);
  seek(nullptr, 10, position, 7);
  EXPECT_EQ(position, 3u);
}

// Every length up to well past the inline copies, at every offset of a 16-byte span: exactly the
// bytes given, and nothing before or after them touched.
TEST(Codec, CopyBytesCopiesExactlyItsRun) {
  char from[256];
  // 7 is odd, so the 256 values all differ and a copy from a wrong offset shows.
  for (size_t i = 0; i < sizeof from; ++i) from[i] = static_cast<char>(i * 7 + 1);
  for (uint32_t k = 0; k <= 160; ++k) {
    for (uint32_t offset = 0; offset < 16; ++offset) {
      uint8_t to[256];
      std::memset(to, 0xee, sizeof to);
      copy_bytes(to + offset, from + 3, k);
      for (uint32_t i = 0; i < sizeof to; ++i) {
        const bool inside = i >= offset && i < offset + k;
        // With offset 5, to[7] must equal from[5], which is 5 * 7 + 1 = 36.
        const uint8_t want = inside ? static_cast<uint8_t>(from[3 + i - offset]) : 0xee;
        ASSERT_EQ(to[i], want) << "length " << k << ", offset " << offset << ", byte " << i;
      }
    }
  }
}

}  // namespace
}  // namespace drz
