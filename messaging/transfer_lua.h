// Moving message bytes between Lua states through a train's channels.
#pragma once

struct lua_State;

namespace drz {

class MessageSender;
class MessageReceiver;

int host_send(lua_State* L);  // Drezinator.SendMessage(message, id)
int host_recv(lua_State* L);  // Drezinator.RecvMessage(id)

// The worker's SendMessage and RecvMessage, closures over a holder of their channel end. Each
// pushes its closure; the holder takes the end.
void push_worker_send(lua_State* L, MessageSender&& sender);
void push_worker_recv(lua_State* L, MessageReceiver&& receiver);

}  // namespace drz
