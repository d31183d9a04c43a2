// ThreadSanitizer does not model standalone fences, which the queue uses to publish its slots.
// The queue's own hooks turn each fence into a happens-before annotation; GCC lacks the
// __has_feature test that would switch them on, so they are defined here for it. The hooks take
// no argument and run inside the queue's members, so each channel call names its core in a
// thread-local pointer first: the edges then join the two ends of that one queue and no other
// threads. Fences outside a channel call (the queue's constructor and destructor) stay
// unannotated; handing the core to a thread and the shared_ptr count order those.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
#define DRZ_TSAN_QUEUE_EDGES 1
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
namespace drz {
// The core of the current channel call. Initial-exec puts it in the thread's static TLS block:
// the dynamic block of a dlopened module is freed by glibc on another thread when a detached
// thread's stack is reused, with an order the sanitizer cannot see.
inline thread_local void* tsan_queue_in_use __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace drz
#define AE_TSAN_ANNOTATE_RELEASE()                                         \
  do {                                                                     \
    if (::drz::tsan_queue_in_use != nullptr)                               \
      AnnotateHappensBefore(__FILE__, __LINE__, ::drz::tsan_queue_in_use); \
  } while (0)
#define AE_TSAN_ANNOTATE_ACQUIRE()                                        \
  do {                                                                    \
    if (::drz::tsan_queue_in_use != nullptr)                              \
      AnnotateHappensAfter(__FILE__, __LINE__, ::drz::tsan_queue_in_use); \
  } while (0)
#pragma GCC diagnostic ignored "-Wtsan"  // the fences are annotated above
#endif

#include "messaging/channel.h"

#include <readerwriterqueue/readerwriterqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "common/tool_hooks.h"
#include "messaging/sent_counters.h"

namespace drz {

struct ChannelCore {
  explicit ChannelCore(SentCounter* counter) noexcept : counter_(counter) {}
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;
  ~ChannelCore() { release_sent_counter(counter_); }

  // Blocks enqueued so far, modulo 2^32; the counter lies in the dense pool.
  std::atomic<uint32_t>& sent() noexcept { return counter_->value; }

  moodycamel::ReaderWriterQueue<ByteBlock> queue;
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
  std::atomic<uint8_t> ends{2};  // the ends not yet let go

 private:
  SentCounter* counter_;
};

namespace {

// Names the channel whose queue the calling thread works on until the scope ends; nothing
// outside the ThreadSanitizer build.
class QueueCall {
 public:
#if defined(DRZ_TSAN_QUEUE_EDGES)
  explicit QueueCall(ChannelCore* core) noexcept { tsan_queue_in_use = core; }
  ~QueueCall() { tsan_queue_in_use = nullptr; }
#else
  explicit QueueCall(ChannelCore* /*core*/) noexcept {}
#endif
  QueueCall(const QueueCall&) = delete;
  QueueCall& operator=(const QueueCall&) = delete;
};

// The tools' hook for blocks freed unreceived, or null: in the shipped module always null, so
// that a release or a drop pays one load and one test for it, whatever it frees.
using UnreceivedHook = void (*)(const uint8_t* data);
inline UnreceivedHook unreceived_hook() noexcept {
  const ToolHooks* hooks = tool_hooks();
  return hooks != nullptr ? hooks->unreceived : nullptr;
}

// Frees up to `most` of the oldest queued blocks, each told to the hook first; true when none is
// left queued. The calling thread is the receiver's. Out of line: only a tool gets here.
[[gnu::noinline, gnu::cold]] bool drop_told(ChannelCore& core, size_t most,
                                            UnreceivedHook told) noexcept {
  for (size_t i = 0; i < most; ++i) {
    const ByteBlock* block = core.queue.peek();
    if (block == nullptr) return true;
    told(block->data());
    (void)core.queue.pop();
  }
  return core.queue.peek() == nullptr;
}

// Frees every queued block. The calling thread is the receiver, or the sender once the receiving
// end has let go (the order of `ends` makes it the receiver then).
void drain(ChannelCore& core) noexcept {
  const QueueCall call(&core);
  if (const UnreceivedHook told = unreceived_hook()) {
    (void)drop_told(core, SIZE_MAX, told);
    return;
  }
  while (core.queue.pop()) {
  }
}

// Takes one end off the count; true for the end that lets go last.
bool last_to_let_go(ChannelCore& core) noexcept {
  return core.ends.fetch_sub(1, std::memory_order_acq_rel) == 1;  // pairs: the other end's
}

}  // namespace

std::optional<ChannelEnds> make_channel() noexcept {
  SentCounter* counter = acquire_sent_counter();
  if (counter == nullptr) return std::nullopt;
  try {
    auto core = std::make_shared<ChannelCore>(counter);
    return ChannelEnds{MessageSender(core), MessageReceiver(std::move(core))};
  } catch (const std::bad_alloc&) {
    release_sent_counter(counter);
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
  const QueueCall call(core_.get());
  if (!core_->queue.enqueue(std::move(block))) return false;
  const uint32_t sent = core_->sent().load(std::memory_order_relaxed);  // own counter
  core_->sent().store(sent + 1, std::memory_order_release);  // pairs: acquire in has_pending
  return true;
}

uint32_t MessageSender::sent_count() const noexcept {
  return core_ ? core_->sent().load(std::memory_order_relaxed) : 0;  // own counter
}

void MessageSender::release() noexcept {
  if (!core_) return;
  core_->sender_gone.store(true, std::memory_order_release);  // pairs: acquire in try_receive
  if (last_to_let_go(*core_)) drain(*core_);  // what the receiving end left, freed here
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
  const QueueCall call(core_.get());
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
  return core_ && core_->sent().load(std::memory_order_acquire) != received_;  // pairs: send
}

const std::atomic<uint32_t>* MessageReceiver::sent_counter() const noexcept {
  return core_ ? &core_->sent() : nullptr;
}

uint32_t MessageReceiver::sent_count() const noexcept {
  return core_ ? core_->sent().load(std::memory_order_acquire) : 0;  // pairs: send
}

void MessageReceiver::release() noexcept {
  if (!core_) return;
  core_->receiver_gone.store(true, std::memory_order_relaxed);  // pairs: load in send
  drain(*core_);
  (void)last_to_let_go(*core_);  // a block sent meanwhile goes with the sender's release
  core_.reset();
}

bool MessageReceiver::leave_to_sender() noexcept {
  if (!core_) return true;
  core_->receiver_gone.store(true, std::memory_order_relaxed);  // pairs: load in send
  uint8_t both = 2;
  // pairs: the sender's fetch_sub in last_to_let_go
  if (!core_->ends.compare_exchange_strong(both, 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return false;  // the sender is gone: the blocks stay with this end
  }
  core_.reset();
  return true;
}

bool MessageReceiver::drop(size_t most) noexcept {
  if (!core_) return true;
  const QueueCall call(core_.get());
  if (const UnreceivedHook told = unreceived_hook()) return drop_told(*core_, most, told);
  for (size_t i = 0; i < most; ++i) {
    if (!core_->queue.pop()) return true;
  }
  return core_->queue.peek() == nullptr;
}

}  // namespace drz
