// libFuzzer harness: the input is a script of message-buffer operations (create, typed reads
// and writes of every type, ReadData, WriteData, Seek, Tell, send through a channel and
// receive), applied to the codec over real byte blocks and, side by side, to a reference model
// written here without the codec: a vector of bytes, a position and an emptied flag. Every
// result, every byte and the position must agree after each operation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "messaging/byte_block.h"
#include "messaging/channel.h"
#include "messaging/codec.h"

namespace {

// Reads the script; past its end every value is zero.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t u16() {
    const uint32_t low = u8();
    return low | static_cast<uint32_t>(u8()) << 8;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | static_cast<uint64_t>(u32()) << 32; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mismatch: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The reference: what a message is, in the plainest terms.
struct Model {
  std::vector<uint8_t> bytes;
  uint32_t position = 0;
  bool emptied = false;

  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
  // Room for n bytes with one left over behind them.
  bool room_for(uint32_t n) const {
    return !emptied && static_cast<uint64_t>(position) + n < bytes.size();
  }
};

// The buffer under test: raw bytes as the Lua side holds them, with the end of its furthest
// write, so that the block cache clears only that much when it hands the block out again.
struct Buffer {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;
  uint32_t position = 0;
  uint32_t dirty = 0;

  void adopt(drz::ByteBlock&& block, bool fresh) {
    drz::free_bytes(data, capacity, dirty);
    capacity = block.capacity();
    size = block.size();
    position = 0;
    dirty = fresh ? 0 : block.dirty();
    data = block.release();
  }
  void wrote() { dirty = position > dirty ? position : dirty; }
  drz::ByteBlock take() {
    drz::ByteBlock block(data, capacity, size, dirty);
    data = nullptr;  // emptied: capacity, size and position stay
    return block;
  }
  ~Buffer() { drz::free_bytes(data, capacity, dirty); }
};

struct Kind {
  drz::Scalar type;
  uint32_t width;
  bool is_float;
  bool is_signed;
  double low, high;
};

const Kind kKinds[] = {
    {drz::Scalar::Int8, 1, false, true, -128, 127},
    {drz::Scalar::Int16, 2, false, true, -32768, 32767},
    {drz::Scalar::Int32, 4, false, true, -2147483648.0, 2147483647.0},
    {drz::Scalar::UInt8, 1, false, false, 0, 255},
    {drz::Scalar::UInt16, 2, false, false, 0, 65535},
    {drz::Scalar::UInt32, 4, false, false, 0, 4294967295.0},
    {drz::Scalar::Float, 4, true, false, 0, 0},
};

double model_read(const Model& m, const Kind& k) {
  uint64_t bits = 0;
  for (uint32_t i = 0; i < k.width; ++i) {
    bits += static_cast<uint64_t>(m.bytes[m.position + i]) * (uint64_t{1} << (8 * i));
  }
  if (k.is_float) {
    const uint32_t b32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    return f;
  }
  const uint64_t span = uint64_t{1} << (8 * k.width);
  if (k.is_signed && bits >= span / 2) return static_cast<double>(bits) - static_cast<double>(span);
  return static_cast<double>(bits);
}

void model_write(Model& m, const Kind& k, double v) {
  uint64_t bits;
  if (k.is_float) {
    const float f = static_cast<float>(v);
    uint32_t b32;
    std::memcpy(&b32, &f, 4);
    bits = b32;
  } else {
    double t = std::isnan(v) ? 0.0 : std::trunc(std::fmin(std::fmax(v, k.low), k.high));
    if (t < 0) t += static_cast<double>(uint64_t{1} << (8 * k.width));  // two's complement
    bits = static_cast<uint64_t>(t);
  }
  for (uint32_t i = 0; i < k.width; ++i) {
    m.bytes[m.position + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

// A value to write: often an integer near a type's edges, sometimes any double at all.
double pick_value(Script& s) {
  const uint8_t how = s.u8();
  if (how % 4 == 0) {
    const uint64_t raw = s.u64();
    double v;
    std::memcpy(&v, &raw, sizeof v);
    return v;
  }
  const double edges[] = {0,           127,   128,   255,          256,          32767,
                          32768,       65535, 65536, 2147483647.0, 2147483648.0, 4294967295.0,
                          4294967296.0};
  const double edge = edges[(how / 4) % 13];
  const double nudge = static_cast<double>(static_cast<int8_t>(s.u8())) / 4.0;  // quarters
  return (how & 2) ? -(edge + nudge) : edge + nudge;
}

bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void check_state(const Model& m, const Buffer& b) {
  expect(b.position == m.position, "position");
  expect((b.data == nullptr) == m.emptied, "emptied");
  if (!m.emptied) {
    expect(b.size == m.size(), "size");
    expect(m.size() == 0 || std::memcmp(b.data, m.bytes.data(), m.size()) == 0, "bytes");
  }
}

constexpr uint32_t kLargest = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script s(data, size);
  Model m;
  Buffer b;
  b.adopt(drz::ByteBlock::allocate(0), true);
  auto ends = drz::make_channel();
  if (!ends) return 0;
  std::deque<std::vector<uint8_t>> in_flight;  // model of the channel: bytes sent, in order

  while (!s.done()) {
    const uint8_t op = s.u8();
    switch (op % 10) {
      case 0: {  // CreateMessage(size)
        const uint32_t n = s.u16() % (kLargest + 1);
        drz::ByteBlock block = drz::ByteBlock::allocate(n);
        if (block.empty()) return 0;
        b.adopt(std::move(block), true);
        m = Model{std::vector<uint8_t>(n, 0), 0, false};
        break;
      }
      case 1: {  // typed read
        const Kind& k = kKinds[s.u8() % 7];
        const std::optional<double> got = drz::read_scalar(k.type, b.data, b.size, b.position);
        if (!m.room_for(k.width)) {
          expect(!got, "refused read");
        } else {
          expect(got.has_value(), "read");
          expect(same_value(*got, model_read(m, k)), "read value");
          m.position += k.width;
        }
        break;
      }
      case 2:
      case 3: {  // typed write
        const Kind& k = kKinds[s.u8() % 7];
        const double v = pick_value(s);
        const bool wrote = drz::write_scalar(k.type, v, b.data, b.size, b.position);
        b.wrote();
        expect(wrote == m.room_for(k.width), "write accepted");
        if (wrote) {
          model_write(m, k, v);
          m.position += k.width;
        }
        break;
      }
      case 4: {  // ReadData(count); a count near 2^32 is a negative one from Lua
        const uint32_t count = (op & 0x80) ? 0xFFFFFFFFu - s.u8() : s.u16() % 4096;
        const std::optional<drz::ByteRun> run = drz::read_data(b.data, b.size, b.position, count);
        if (m.emptied) {
          expect(!run, "read data of an emptied buffer");
          break;
        }
        expect(run.has_value(), "read data");
        const uint32_t want = std::min(count, m.size() - m.position);
        expect(run->length == want, "read data length");
        expect(want == 0 || std::memcmp(run->data, m.bytes.data() + m.position, want) == 0,
               "read data bytes");
        m.position += want;
        break;
      }
      case 5: {  // WriteData(text)
        uint8_t text[256];
        const size_t length = s.u8();
        for (size_t i = 0; i < length; ++i) text[i] = s.u8();
        const uint32_t k = drz::write_data(b.data, b.size, b.position,
                                           reinterpret_cast<const char*>(text), length);
        b.wrote();
        uint32_t want = 0;
        if (!m.emptied) {
          want = static_cast<uint32_t>(std::min<uint64_t>(length, m.size() - m.position));
          if (want != 0) std::memcpy(m.bytes.data() + m.position, text, want);
          m.position += want;
        }
        expect(k == want, "write data count");
        break;
      }
      case 6: {  // Seek(offset)
        const uint32_t offset = (op & 0x80) ? s.u32() : s.u16() % 4096;
        drz::seek(b.data, b.size, b.position, offset);
        if (!m.emptied) m.position = std::min(offset, m.size());
        break;
      }
      case 7:  // Tell(): checked below, as after every operation
        break;
      case 8: {  // SendMessage: the bytes move into the channel, the buffer is emptied
        if (m.emptied) break;  // an emptied buffer sends nothing
        drz::ByteBlock block = b.take();
        if (!ends->sender.send(std::move(block))) return 0;  // no memory for the queue
        in_flight.push_back(m.bytes);
        m.emptied = true;
        break;
      }
      case 9: {  // RecvMessage: the oldest block as a new buffer at position 0
        drz::ByteBlock out;
        const drz::ReceiveStatus status = ends->receiver.try_receive(out);
        if (in_flight.empty()) {
          expect(status == drz::ReceiveStatus::Empty, "nothing to receive");
          expect(!ends->receiver.has_pending(), "nothing pending");
          break;
        }
        expect(status == drz::ReceiveStatus::Received, "receive");
        expect(!out.empty(), "received block present");
        b.adopt(std::move(out), false);
        m = Model{std::move(in_flight.front()), 0, false};
        in_flight.pop_front();
        break;
      }
    }
    check_state(m, b);
  }
  return 0;
}
