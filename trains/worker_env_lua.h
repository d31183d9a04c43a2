// The globals of a worker's Lua state.
#pragma once

#include <cstdint>

#include "common/tool_hooks.h"
#include "messaging/channel.h"
#include "scheduling/monotonic.h"

struct lua_State;

namespace drz {

// Sets DREZINATOR, TRAIN_ID, _TIME, SysTime, loadstring, CreateMessage, SendMessage,
// RecvMessage and SetAffinityMask, in that order. The channel ends move into holders owned by
// the state, so that closing it releases them. With `ends` (for the tools' hooks), their places
// in the holders go there, and the two holders into the registry for take_worker_holders.
// Allocates, so it runs under a protected call.
void install_worker_env(lua_State* L, int32_t train_id, MonotonicInstant start,
                        MessageSender&& to_host, MessageReceiver&& from_host, WorkerEnds* ends);

// Pushes the two holders that install_worker_env stored with `ends`, SendMessage's then
// RecvMessage's, and clears their entries; allocates nothing.
void take_worker_holders(lua_State* L);

}  // namespace drz
