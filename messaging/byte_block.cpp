#include "messaging/byte_block.h"

#include <cstdlib>
#include <utility>

namespace drz {

namespace {
uint8_t placeholder_byte;
}  // namespace

uint8_t* empty_placeholder() noexcept { return &placeholder_byte; }

void free_bytes(uint8_t* data, uint32_t capacity) noexcept {
  if (data != nullptr && capacity != 0) std::free(data);
}

ByteBlock ByteBlock::allocate(uint32_t size) noexcept {
  if (size == 0) return ByteBlock(empty_placeholder(), 0, 0);
  auto* bytes = static_cast<uint8_t*>(std::calloc(size, 1));
  if (bytes == nullptr) return ByteBlock();
  return ByteBlock(bytes, size, size);
}

ByteBlock::ByteBlock(ByteBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
  if (this != &other) {
    free_bytes(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ByteBlock::~ByteBlock() { free_bytes(data_, capacity_); }

uint8_t* ByteBlock::release() noexcept {
  capacity_ = 0;
  size_ = 0;
  return std::exchange(data_, nullptr);
}

}  // namespace drz
