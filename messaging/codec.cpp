#include "messaging/codec.h"

#include <cmath>
#include <cstring>

namespace drz {

namespace {

struct Layout {
  uint32_t width;
  bool is_signed;
  double min;  // the range an integer write clamps into
  double max;
};

// Indexed by Scalar.
constexpr Layout kLayouts[] = {
    {1, true, -128.0, 127.0},                // Int8
    {2, true, -32768.0, 32767.0},            // Int16
    {4, true, -2147483648.0, 2147483647.0},  // Int32
    {1, false, 0.0, 255.0},                  // UInt8
    {2, false, 0.0, 65535.0},                // UInt16
    {4, false, 0.0, 4294967295.0},           // UInt32
    {4, false, 0.0, 0.0},                    // Float, which rounds instead
};

const Layout& layout_of(Scalar type) noexcept { return kLayouts[static_cast<size_t>(type)]; }

// An n-byte access must leave at least one byte behind it: position + n < size, tested
// without forming the sum so that it cannot wrap.
bool fits(uint32_t size, uint32_t position, uint32_t n) noexcept {
  return n < size && position < size - n;
}

uint32_t load_le(const uint8_t* p, uint32_t n) noexcept {
  uint32_t bits = 0;
  for (uint32_t i = n; i-- > 0;) bits = (bits << 8) | p[i];
  return bits;
}

void store_le(uint8_t* p, uint32_t n, uint32_t bits) noexcept {
  for (uint32_t i = 0; i < n; ++i) {
    p[i] = static_cast<uint8_t>(bits & 0xFFu);
    bits >>= 8;
  }
}

int64_t sign_extend(uint32_t bits, uint32_t n) noexcept {
  const int64_t sign = int64_t{1} << (8 * n - 1);
  return (static_cast<int64_t>(bits) ^ sign) - sign;
}

// NaN gives 0; anything else, infinities included, is clamped first, so that the conversion
// (which truncates toward zero) only ever sees values of the range.
int64_t clamp_truncate(double value, const Layout& layout) noexcept {
  if (value != value) return 0;
  if (value <= layout.min) return static_cast<int64_t>(layout.min);
  if (value >= layout.max) return static_cast<int64_t>(layout.max);
  return static_cast<int64_t>(value);
}

// Round to nearest, ties to even, with overflow to infinity: the IEEE conversion itself.
uint32_t single_bits(double value) noexcept {
  const float single = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &single, sizeof bits);
  return bits;
}

double widen_single(uint32_t bits) noexcept {
  float single;
  std::memcpy(&single, &bits, sizeof single);
  return static_cast<double>(single);
}

uint32_t encode(Scalar type, double value) noexcept {
  if (type == Scalar::Float) return single_bits(value);
  return static_cast<uint32_t>(clamp_truncate(value, layout_of(type)));  // two's complement
}

double decode(Scalar type, uint32_t bits) noexcept {
  const Layout& layout = layout_of(type);
  if (type == Scalar::Float) return widen_single(bits);
  if (layout.is_signed) return static_cast<double>(sign_extend(bits, layout.width));
  return static_cast<double>(bits);
}

}  // namespace

std::optional<double> read_scalar(Scalar type, const uint8_t* data, uint32_t size,
                                  uint32_t& position) noexcept {
  const uint32_t n = layout_of(type).width;
  if (data == nullptr || !fits(size, position, n)) return std::nullopt;
  const uint32_t bits = load_le(data + position, n);
  position += n;
  return decode(type, bits);
}

bool write_scalar(Scalar type, double value, uint8_t* data, uint32_t size,
                  uint32_t& position) noexcept {
  const uint32_t n = layout_of(type).width;
  if (data == nullptr || !fits(size, position, n)) return false;
  store_le(data + position, n, encode(type, value));
  position += n;
  return true;
}

bool stores_exactly(Scalar type, double value) noexcept {
  if (type == Scalar::Float) return true;
  const Layout& layout = layout_of(type);
  return value >= layout.min && value <= layout.max && value == std::trunc(value);  // NaN: false
}

}  // namespace drz
