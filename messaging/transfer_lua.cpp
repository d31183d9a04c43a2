#include "messaging/transfer_lua.h"

#include <lua.hpp>
#include <new>
#include <utility>

#include "common/userdata_lua.h"
#include "messaging/channel.h"
#include "messaging/message_lua.h"

namespace drz {

namespace {

// Finalisers release the end at most once: release() leaves it released, so a script that
// calls __gc itself through the debug library, or the collector after it, does nothing more.
struct SenderHolder {
  MessageSender sender;
};
struct ReceiverHolder {
  MessageReceiver receiver;
};

// Each holder has a metatable of its own, an upvalue of its finaliser and, beside the holder,
// of the function over it: that identity, not the registry, tells a holder from a planted value.
SenderHolder* to_sender_holder(lua_State* L, int index, int metatable) {
  return static_cast<SenderHolder*>(to_userdata_with(L, index, metatable));
}

ReceiverHolder* to_receiver_holder(lua_State* L, int index, int metatable) {
  return static_cast<ReceiverHolder*>(to_userdata_with(L, index, metatable));
}

// A finaliser called by a script with anything but its own holder has nothing to release.
int holder_sender_gc(lua_State* L) {
  if (SenderHolder* holder = to_sender_holder(L, 1, lua_upvalueindex(1))) holder->sender.release();
  return 0;
}

int holder_receiver_gc(lua_State* L) {
  if (ReceiverHolder* holder = to_receiver_holder(L, 1, lua_upvalueindex(1))) {
    holder->receiver.release();
  }
  return 0;
}

// Pushes a new holder and its metatable; the holder is made empty before the metatable is set,
// so its finaliser never meets raw memory. Leaves the holder below the metatable.
template <class Holder>
Holder* push_holder(lua_State* L, lua_CFunction gc) {
  auto* holder = new (lua_newuserdata(L, sizeof(Holder))) Holder();
  push_holder_metatable(L, gc);
  lua_pushvalue(L, -1);
  lua_setmetatable(L, -3);
  return holder;
}

// A script that replaced the holder upvalue (debug.setupvalue) has cut the function off its
// end: it sends as a released end does, emptying the message and dropping the bytes.
int worker_send(lua_State* L) {
  MessageBuffer* message = check_message(L, 1);
  SenderHolder* holder = to_sender_holder(L, lua_upvalueindex(1), lua_upvalueindex(2));
  ByteBlock block = take_message_bytes(message);
  if (holder != nullptr && !block.empty()) (void)holder->sender.send(std::move(block));
  return 0;  // refused or cut off: freed here
}

// Cut off its end as above, it receives nothing, as a released end does.
int worker_recv(lua_State* L) {
  ReceiverHolder* holder = to_receiver_holder(L, lua_upvalueindex(1), lua_upvalueindex(2));
  if (holder == nullptr) return 0;
  MessageReceiver& receiver = holder->receiver;
  return push_received(
      L, [&receiver] { return receiver.has_pending(); },
      [&receiver](ByteBlock& block) { return receiver.try_receive(block); });
}

}  // namespace

const MessageReceiver* worker_receiver_of(lua_State* L, int index) {
  if (lua_tocfunction(L, index) != worker_recv || !lua_getupvalue(L, index, 1)) return nullptr;
  if (!lua_getupvalue(L, index, 2)) {
    lua_pop(L, 1);
    return nullptr;
  }
  const ReceiverHolder* holder = to_receiver_holder(L, -2, lua_gettop(L));
  lua_pop(L, 2);
  return holder != nullptr ? &holder->receiver : nullptr;
}

void push_worker_send(lua_State* L, MessageSender&& sender) {
  SenderHolder* holder = push_holder<SenderHolder>(L, holder_sender_gc);
  holder->sender = std::move(sender);
  lua_pushcclosure(L, worker_send, 2);
}

void push_worker_recv(lua_State* L, MessageReceiver&& receiver) {
  ReceiverHolder* holder = push_holder<ReceiverHolder>(L, holder_receiver_gc);
  holder->receiver = std::move(receiver);
  lua_pushcclosure(L, worker_recv, 2);
}

}  // namespace drz
