// Reading and writing the values of a message: little-endian integers of 8, 16 and 32 bits,
// singles and runs of raw bytes at a position inside a fixed-size byte array.
//
// Every operation takes the bytes, their size and the position, which it advances by what it
// read or wrote. A null `data` stands for bytes that have gone away: every operation then does
// nothing and reports nothing. A typed access of n bytes is made only when position + n < size,
// so the last byte of an array is never part of a typed value; raw runs and seeks reach the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace drz {

enum class Scalar : uint8_t { Int8, Int16, Int32, UInt8, UInt16, UInt32, Float };

// The value at the position, sign- or zero-extended, or a single widened exactly; nullopt when
// it does not fit.
std::optional<double> read_scalar(Scalar type, const uint8_t* data, uint32_t size,
                                  uint32_t& position) noexcept;

// Stores the number at the position; false when it does not fit. Integer types store 0 for NaN
// and otherwise clamp into their range and drop the fraction; Float rounds to the nearest single.
bool write_scalar(Scalar type, double value, uint8_t* data, uint32_t size,
                  uint32_t& position) noexcept;

// Whether an integer write stores the number unchanged: not NaN, within the type's range and
// whole. Float is always taken as stored.
bool stores_exactly(Scalar type, double value) noexcept;

struct ByteRun {
  const uint8_t* data;
  uint32_t length;
};

// The raw runs and the seek are inline: a method call is mostly these few instructions.

// Up to `count` bytes from the position, fewer at the end; nullopt only when `data` is null.
inline std::optional<ByteRun> read_data(const uint8_t* data, uint32_t size, uint32_t& position,
                                        uint32_t count) noexcept {
  if (data == nullptr) return std::nullopt;
  const uint32_t room = size - position;
  const ByteRun run{data + position, count < room ? count : room};
  position += run.length;
  return run;
}

// memcpy of `k` bytes that do not overlap, inline for the short runs that most messages write:
// a few fixed-size copies, the last one overlapping the one before, which compile to plain loads
// and stores where a call to memcpy would cost more than the copy.
// GCC, inlining this where the text is a short literal, warns of the branches for longer runs
// that the length rules out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#if __GNUC__ >= 11  // older releases know no such warning
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#endif
inline void copy_bytes(uint8_t* to, const char* from, uint32_t k) noexcept {
  if (k > 64) {
    std::memcpy(to, from, k);
  } else if (k >= 16) {
    for (uint32_t i = 0; i + 16 < k; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + k - 16, from + k - 16, 16);
  } else if (k >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + k - 8, from + k - 8, 8);
  } else if (k >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + k - 4, from + k - 4, 4);
  } else if (k != 0) {
    to[0] = static_cast<uint8_t>(from[0]);
    to[k / 2] = static_cast<uint8_t>(from[k / 2]);
    to[k - 1] = static_cast<uint8_t>(from[k - 1]);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Copies as much of the text as fits before the end and returns how much that was.
inline uint32_t write_data(uint8_t* data, uint32_t size, uint32_t& position, const char* text,
                           size_t length) noexcept {
  if (data == nullptr) return 0;
  const uint32_t room = size - position;
  const uint32_t k = length < room ? static_cast<uint32_t>(length) : room;
  copy_bytes(data + position, text, k);
  position += k;
  return k;
}

// Moves the position to the offset, or to the end when the offset lies beyond it.
inline void seek(const uint8_t* data, uint32_t size, uint32_t& position, uint32_t offset) noexcept {
  if (data == nullptr) return;
  position = offset < size ? offset : size;
}

}  // namespace drz
