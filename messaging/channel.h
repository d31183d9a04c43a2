// MessageChannel: an unbounded single-producer, single-consumer queue of byte blocks with one
// sending end and one receiving end.
//
// Design
// - The two ends share one ChannelCore through a shared_ptr; the core holds the queue and two
//   flags. The core is freed, with every block still in it, by whichever end lets go last. The
//   shared_ptr count (acq_rel) orders every access of either thread before that teardown.
// - The queue is moodycamel's ReaderWriterQueue: the sender thread alone enqueues, the receiver
//   thread alone dequeues and peeks. It publishes a block with a release fence after writing it
//   and reads it after an acquire fence; under ThreadSanitizer those fences are announced to the
//   sanitizer as happens-before edges on the channel's own core, so that they order the two ends
//   of this channel and nothing else (see the top of channel.cpp).
// - `sender_gone_` is written once by the sender thread at release (release store) and read by
//   the receiver (acquire load) only after a dequeue found nothing: seeing it true means every
//   block the sender enqueued is visible, so one more dequeue decides between Received and
//   Disconnected.
// - `receiver_gone_` is written once by the receiver thread at release and read by the sender
//   before each enqueue. It publishes nothing but itself, so both sides use relaxed order.
// - `ends` counts the ends not yet let go. Each end takes itself off it once (acq_rel), so the
//   second sees everything the first did to the queue and may take the receiver's role: what is
//   still queued is freed by whichever end lets go last, on its own thread. release() of the
//   receiving end drains and frees the queue first; a block that the sender enqueues while that
//   happens goes with the sender's release, and nobody tells the sender. leave_to_sender() lets
//   go without draining, so that a worker's backlog is freed on the worker's thread as it ends,
//   not on the host's; it refuses when the sender has let go already, and the blocks are then
//   the receiver's to free, a slice at a time with drop().
// - `sent` counts the blocks enqueued, modulo 2^32. The sender alone writes it, with a release
//   store after each enqueue; the receiver compares it (acquire load) with the count it took,
//   kept in the receiving end. A difference means a block whose enqueue is visible, so
//   has_pending() reads one counter instead of the queue's blocks. The counters of all channels
//   lie side by side in a pool (sent_counters.h), so that polling many channels reads few lines;
//   the core holds its counter until it is freed.
// - Each end is released exactly once (by release() or its destructor), on its own thread.
// - A block freed unreceived, by a release or drop(), is first told to the tools' unreceived
//   hook when a table of hooks sets one (common/tool_hooks.h); the hooks are loaded once per
//   release or drop() call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "messaging/byte_block.h"

namespace drz {

struct ChannelCore;

enum class ReceiveStatus { Received, Empty, Disconnected };

class MessageSender {
 public:
  MessageSender() = default;
  explicit MessageSender(std::shared_ptr<ChannelCore> core) noexcept : core_(std::move(core)) {}
  MessageSender(MessageSender&&) noexcept = default;
  MessageSender& operator=(MessageSender&& other) noexcept;
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;
  ~MessageSender() { release(); }

  // Sender thread only. Queues the block and never waits. Returns false, leaving `block` as it
  // was, when the receiving end has been released, this end has been, or no memory is left for
  // the queue to grow.
  [[nodiscard]] bool send(ByteBlock&& block) noexcept;

  // Sender thread only. After this, the receiver sees Disconnected once it has drained the queue.
  void release() noexcept;

  bool released() const noexcept { return core_ == nullptr; }

  // Sender thread only. The blocks this end has queued, modulo 2^32; 0 once released. For tools.
  uint32_t sent_count() const noexcept;

 private:
  std::shared_ptr<ChannelCore> core_;
};

class MessageReceiver {
 public:
  MessageReceiver() = default;
  explicit MessageReceiver(std::shared_ptr<ChannelCore> core) noexcept : core_(std::move(core)) {}
  MessageReceiver(MessageReceiver&& other) noexcept
      : core_(std::move(other.core_)), received_(other.received_) {}
  MessageReceiver& operator=(MessageReceiver&& other) noexcept;
  MessageReceiver(const MessageReceiver&) = delete;
  MessageReceiver& operator=(const MessageReceiver&) = delete;
  ~MessageReceiver() { release(); }

  // Receiver thread only. Moves the oldest block into `out` (Received); Empty while nothing is
  // queued and the sender exists; Disconnected once the sender is gone and the queue is drained,
  // or when this end has been released.
  ReceiveStatus try_receive(ByteBlock& out) noexcept;

  // Receiver thread only. True when try_receive would return Received.
  bool has_pending() const noexcept;

  // Receiver thread only. The count has_pending() compares with received_count(), for a caller
  // that keeps the two beside its own records; null once released. Load it with acquire order
  // (it pairs with the release store of each send). Valid until this end is released.
  const std::atomic<uint32_t>* sent_counter() const noexcept;

  // Receiver thread only. Frees every queued block; the sender's later sends are refused.
  void release() noexcept;

  // Receiver thread only. Lets go of this end as release() does, but leaves the queued blocks to
  // the sender, whose release frees them on its own thread. Returns false, and keeps this end,
  // when the sender has let go already: the blocks are then this end's to free.
  bool leave_to_sender() noexcept;

  // Receiver thread only. Frees at most `most` of the queued blocks, uncounted; returns whether
  // none is left queued.
  bool drop(size_t most) noexcept;

  bool released() const noexcept { return core_ == nullptr; }

  // Receiver thread only. Blocks the sender has queued and this end has taken, modulo 2^32; the
  // first is 0 once released. For tools.
  uint32_t sent_count() const noexcept;
  uint32_t received_count() const noexcept { return received_; }

 private:
  std::shared_ptr<ChannelCore> core_;
  uint32_t received_ = 0;  // blocks taken so far, modulo 2^32
};

struct ChannelEnds {
  MessageSender sender;
  MessageReceiver receiver;
};

// A new, empty channel; nullopt when memory runs out.
std::optional<ChannelEnds> make_channel() noexcept;

}  // namespace drz
