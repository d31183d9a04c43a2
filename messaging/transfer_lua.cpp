#include "messaging/transfer_lua.h"

#include <lua.hpp>
#include <new>
#include <utility>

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

int holder_sender_gc(lua_State* L) {
  static_cast<SenderHolder*>(lua_touserdata(L, 1))->sender.release();
  return 0;
}

int holder_receiver_gc(lua_State* L) {
  static_cast<ReceiverHolder*>(lua_touserdata(L, 1))->receiver.release();
  return 0;
}

// Pushes a new holder with a private metatable whose only field is `gc`; the holder is made
// empty before the metatable is set, so its finaliser never meets raw memory.
template <class Holder>
Holder* push_holder(lua_State* L, lua_CFunction gc) {
  auto* holder = new (lua_newuserdata(L, sizeof(Holder))) Holder();
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  return holder;
}

int worker_send(lua_State* L) {
  auto* holder = static_cast<SenderHolder*>(lua_touserdata(L, lua_upvalueindex(1)));
  MessageBuffer* message = check_message(L, 1);
  ByteBlock block = take_message_bytes(message);
  if (!block.empty()) (void)holder->sender.send(std::move(block));  // refused: freed here
  return 0;
}

int worker_recv(lua_State* L) {
  auto* holder = static_cast<ReceiverHolder*>(lua_touserdata(L, lua_upvalueindex(1)));
  MessageReceiver& receiver = holder->receiver;
  return push_received(
      L, [&receiver] { return receiver.has_pending(); },
      [&receiver](ByteBlock& block) { return receiver.try_receive(block); });
}

}  // namespace

void push_worker_send(lua_State* L, MessageSender&& sender) {
  SenderHolder* holder = push_holder<SenderHolder>(L, holder_sender_gc);
  holder->sender = std::move(sender);
  lua_pushcclosure(L, worker_send, 1);
}

void push_worker_recv(lua_State* L, MessageReceiver&& receiver) {
  ReceiverHolder* holder = push_holder<ReceiverHolder>(L, holder_receiver_gc);
  holder->receiver = std::move(receiver);
  lua_pushcclosure(L, worker_recv, 1);
}

}  // namespace drz
