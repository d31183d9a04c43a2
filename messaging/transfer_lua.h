// Moving message bytes between Lua states through a train's channels.
#pragma once

#include <lua.hpp>
#include <utility>

#include "messaging/channel.h"
#include "messaging/message_lua.h"

namespace drz {

// Wraps the oldest block of a receiving end in a new buffer, or pushes nothing. The buffer is
// made before the block leaves the queue, so a memory error there loses no message; `pending`
// and `take` look the end up each time, since the allocation may run finalisers.
template <class Pending, class Take>
int push_received(lua_State* L, Pending&& pending, Take&& take) {
  if (!pending()) return 0;
  const NewMessage message = push_emptied_message(L, true);  // of a size yet unknown
  ByteBlock block;
  if (take(block) != ReceiveStatus::Received) {
    lua_pop(L, 1);
    return 0;
  }
  adopt_message_bytes(message, std::move(block));
  return 1;
}

// The worker's SendMessage and RecvMessage, closures over a holder of their channel end. Each
// pushes its closure; the holder takes the end, whose place in the holder it returns. `watched`
// (for a state made while the tools' hooks are set) makes them the watched variants, of the same
// shape: the same calls, which tell the tools' hooks of the bytes of the messages that go and
// come, and of a send given a value after the message.
MessageSender* push_worker_send(lua_State* L, MessageSender&& sender, bool watched = false);
MessageReceiver* push_worker_recv(lua_State* L, MessageReceiver&& receiver, bool watched = false);

}  // namespace drz
