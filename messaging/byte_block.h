// The bytes of one message outside any Lua object: what a channel carries between threads.
#pragma once

#include <cstdint>

namespace drz {

// Frees bytes that a block or buffer owned, of which only the first `dirty` may not be zero;
// the placeholder (capacity 0) owns nothing.
void free_bytes(uint8_t* data, uint32_t capacity, uint32_t dirty) noexcept;

// Owns `data` when `capacity` is non-zero. A block of size 0 holds the shared placeholder
// address, which is never freed, so that "no bytes" stays distinct from "no block".
//
// `dirty` bounds the bytes that may not be zero: every byte from `dirty` to `capacity` is. A
// block whose writer does not keep count says `capacity`; a message buffer keeps the count, so
// that reusing the block of a message that was written only in part, or not at all, clears only
// what was written.
class ByteBlock {
 public:
  ByteBlock() = default;
  ByteBlock(uint8_t* data, uint32_t capacity, uint32_t size) noexcept
      : data_(data), capacity_(capacity), size_(size), dirty_(capacity) {}
  ByteBlock(uint8_t* data, uint32_t capacity, uint32_t size, uint32_t dirty) noexcept
      : data_(data), capacity_(capacity), size_(size), dirty_(dirty) {}
  ByteBlock(ByteBlock&& other) noexcept
      : data_(other.data_), capacity_(other.capacity_), size_(other.size_), dirty_(other.dirty_) {
    other.forget();
  }
  // Inline, as each message received moves its block out of the queue: that costs no call.
  ByteBlock& operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
      if (capacity_ != 0) free_bytes(data_, capacity_, dirty_);
      data_ = other.data_;
      capacity_ = other.capacity_;
      size_ = other.size_;
      dirty_ = other.dirty_;
      other.forget();
    }
    return *this;
  }
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;
  // Inline, as a block is mostly destroyed after its bytes were handed on: that costs no call.
  ~ByteBlock() {
    if (capacity_ != 0) free_bytes(data_, capacity_, dirty_);
  }

  // Zero-filled bytes (all `capacity` of them), or the placeholder for size 0; empty() when
  // calloc fails. Its `dirty` is `capacity`, for a writer that keeps no count.
  static ByteBlock allocate(uint32_t size) noexcept;

  bool empty() const noexcept { return data_ == nullptr; }
  uint8_t* data() const noexcept { return data_; }
  uint32_t capacity() const noexcept { return capacity_; }
  uint32_t size() const noexcept { return size_; }
  uint32_t dirty() const noexcept { return dirty_; }

  // Hands the bytes over; the block is left empty and frees nothing.
  uint8_t* release() noexcept {
    uint8_t* data = data_;
    forget();
    return data;
  }

 private:
  void forget() noexcept {
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
    dirty_ = 0;
  }

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t dirty_ = 0;
};

// The one non-null address that every size-0 buffer and block holds.
uint8_t* empty_placeholder() noexcept;

// The bytes a block of `size` bytes owns: size rounded up to its class, at most a quarter more
// (16 for the smallest sizes), up to 64 KiB; size itself above that and for 0.
uint32_t block_capacity(uint32_t size) noexcept;

}  // namespace drz
