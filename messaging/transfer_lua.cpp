#include "messaging/transfer_lua.h"

#include <lua.hpp>
#include <new>
#include <utility>

#include "common/tool_hooks.h"
#include "common/userdata_lua.h"
#include "messaging/channel.h"
#include "messaging/message_lua.h"

namespace drz {

namespace {

// Finalisers release the end at most once: release() leaves it released, so a script that
// calls __gc itself through the debug library, or the collector after it, does nothing more.
struct SenderHolder {
  static char tag;
  const void* self = &tag;  // first: recognised by to_holder
  MessageSender sender;
};
struct ReceiverHolder {
  static char tag;
  const void* self = &tag;
  MessageReceiver receiver;
};
char SenderHolder::tag;
char ReceiverHolder::tag;

// A finaliser called by a script with anything but its own kind of holder has nothing to release.
int holder_sender_gc(lua_State* L) {
  if (auto* holder = to_holder<SenderHolder>(L, 1)) holder->sender.release();
  return 0;
}

int holder_receiver_gc(lua_State* L) {
  if (auto* holder = to_holder<ReceiverHolder>(L, 1)) holder->receiver.release();
  return 0;
}

// A script that replaced the holder upvalue (debug.setupvalue) has cut the function off its
// end: it sends as a released end does, emptying the message and dropping the bytes.
int worker_send(lua_State* L) {
  MessageBuffer* message = check_message(L, 1);
  auto* holder = to_holder<SenderHolder>(L, lua_upvalueindex(1));
  ByteBlock block = send_message_bytes(message);
  if (holder != nullptr && !block.empty()) (void)holder->sender.send(std::move(block));
  return 0;  // refused or cut off: freed here
}

// Cut off its end as above, it receives nothing, as a released end does.
int worker_recv(lua_State* L) {
  auto* holder = to_holder<ReceiverHolder>(L, lua_upvalueindex(1));
  if (holder == nullptr) return 0;
  MessageReceiver& receiver = holder->receiver;
  return push_received(
      L, [&receiver] { return receiver.has_pending(); },
      [&receiver](ByteBlock& block) { return receiver.try_receive(block); });
}

// The watched variants. The send tells the message watch of the send before the bytes leave, so
// that its record of them is complete before the receiver can take them, and of bytes that did
// not go before they are freed; then the bytes the state's messages no longer own, and a value
// given after the message (an id, most likely), which a train's send ignores.
int worker_send_watched(lua_State* L) {
  MessageBuffer* message = check_message(L, 1);
  auto* holder = to_holder<SenderHolder>(L, lua_upvalueindex(1));
  const uint32_t owned = owned_bytes(message);
  watch_message(L, MessageEvent{MessageCall::kSending, Scalar::UInt8, message, message->position});
  {
    ByteBlock block = send_message_bytes(message);
    if (!block.empty() && (holder == nullptr || !holder->sender.send(std::move(block)))) {
      MessageEvent unsent{MessageCall::kUnsent};
      unsent.data = block.data();
      watch_message(L, unsent);
    }
  }  // refused or cut off: freed here
  if (owned != 0) report_message_bytes(L, -int64_t{owned});
  if (!lua_isnoneornil(L, 2)) {
    const ToolHooks* hooks = tool_hooks();
    if (hooks != nullptr && hooks->send_with_id != nullptr) hooks->send_with_id(L);
  }
  return 0;
}

int worker_recv_watched(lua_State* L) {
  const int pushed = worker_recv(L);
  if (pushed != 0) {
    const auto* buffer = static_cast<const MessageBuffer*>(lua_touserdata(L, -1));
    report_message_bytes(L, owned_bytes(buffer));
    watch_message(L, MessageEvent{MessageCall::kReceived, Scalar::UInt8, buffer});
  }
  return pushed;
}

}  // namespace

MessageSender* push_worker_send(lua_State* L, MessageSender&& sender, bool watched) {
  SenderHolder* holder = push_holder<SenderHolder>(L, holder_sender_gc);
  holder->sender = std::move(sender);
  lua_pushcclosure(L, watched ? worker_send_watched : worker_send, 1);
  return &holder->sender;
}

MessageReceiver* push_worker_recv(lua_State* L, MessageReceiver&& receiver, bool watched) {
  ReceiverHolder* holder = push_holder<ReceiverHolder>(L, holder_receiver_gc);
  holder->receiver = std::move(receiver);
  lua_pushcclosure(L, watched ? worker_recv_watched : worker_recv, 1);
  return &holder->receiver;
}

}  // namespace drz
