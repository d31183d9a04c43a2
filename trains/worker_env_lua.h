// The globals of a worker's Lua state.
#pragma once

#include <cstdint>

#include "messaging/channel.h"
#include "scheduling/monotonic.h"

struct lua_State;

namespace drz {

// Sets DREZINATOR, TRAIN_ID, _TIME, SysTime, loadstring, CreateMessage, SendMessage,
// RecvMessage and SetAffinityMask, in that order. The channel ends move into holders owned by
// the state, so that closing it releases them. Allocates, so it runs under a protected call.
void install_worker_env(lua_State* L, int32_t train_id, MonotonicInstant start,
                        MessageSender&& to_host, MessageReceiver&& from_host);

}  // namespace drz
