// ThreadSanitizer does not model standalone fences, which the queue uses to publish its slots.
// The queue's own hooks turn each fence into a happens-before annotation; GCC lacks the
// __has_feature test that would switch them on, so they are defined here for it.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
namespace drz {
inline int tsan_queue_sync;
}
#define AE_TSAN_ANNOTATE_RELEASE() \
  AnnotateHappensBefore(__FILE__, __LINE__, &::drz::tsan_queue_sync)
#define AE_TSAN_ANNOTATE_ACQUIRE() AnnotateHappensAfter(__FILE__, __LINE__, &::drz::tsan_queue_sync)
#pragma GCC diagnostic ignored "-Wtsan"  // the fences are annotated above
#endif

#include "messaging/channel.h"

#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <new>

namespace drz {

struct ChannelCore {
  moodycamel::ReaderWriterQueue<ByteBlock> queue;
  std::atomic<uint32_t> sent{0};  // blocks enqueued so far, modulo 2^32
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
};

std::optional<ChannelEnds> make_channel() noexcept {
  try {
    auto core = std::make_shared<ChannelCore>();
    return ChannelEnds{MessageSender(core), MessageReceiver(std::move(core))};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

MessageSender& MessageSender::operator=(MessageSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

bool MessageSender::send(ByteBlock&& block) noexcept {
  if (!core_) return false;
  if (core_->receiver_gone.load(std::memory_order_relaxed))
    return false;  // pairs: receiver release
  // enqueue() moves only once it has a slot; a failed allocation leaves the block untouched.
  if (!core_->queue.enqueue(std::move(block))) return false;
  const uint32_t sent = core_->sent.load(std::memory_order_relaxed);  // own counter
  core_->sent.store(sent + 1, std::memory_order_release);  // pairs: acquire in has_pending
  return true;
}

void MessageSender::release() noexcept {
  if (!core_) return;
  core_->sender_gone.store(true, std::memory_order_release);  // pairs: acquire in try_receive
  core_.reset();
}

MessageReceiver& MessageReceiver::operator=(MessageReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    received_ = other.received_;
  }
  return *this;
}

ReceiveStatus MessageReceiver::try_receive(ByteBlock& out) noexcept {
  if (!core_) return ReceiveStatus::Disconnected;
  if (!core_->queue.try_dequeue(out)) {
    if (!core_->sender_gone.load(std::memory_order_acquire)) {  // pairs: release in sender release
      return ReceiveStatus::Empty;
    }
    // The sender is gone; everything it queued is visible now.
    if (!core_->queue.try_dequeue(out)) return ReceiveStatus::Disconnected;
  }
  ++received_;
  return ReceiveStatus::Received;
}

bool MessageReceiver::has_pending() const noexcept {
  // One line of the core instead of the queue's blocks: polls of many idle channels stay cheap.
  return core_ && core_->sent.load(std::memory_order_acquire) != received_;  // pairs: send
}

void MessageReceiver::release() noexcept {
  if (!core_) return;
  core_->receiver_gone.store(true, std::memory_order_relaxed);  // pairs: load in send
  while (core_->queue.pop()) {
  }
  core_.reset();
}

}  // namespace drz
