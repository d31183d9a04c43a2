// The feed of drezinator-host --check: a host-side state that sends messages to the train and
// reads what the train sent. Checking thread only.
#pragma once

#include <cstdint>
#include <string>

#include "messaging/channel.h"

struct lua_State;

namespace drz {

// A new state with the standard libraries and the globals CreateMessage, Send (into
// `to_train`), Recv (from `relayed`) and UpdateThink; its file loaded and its top level run.
// Null after reporting why not.
lua_State* open_feed(const std::string& path, MessageSender& to_train, MessageReceiver& relayed);

enum class FeedHook { BeforeTick, AfterTick };

// Calls the feed's global function of that name with the tick, when it has one; reports its
// error.
void call_feed_hook(lua_State* F, FeedHook hook, uint32_t tick);

}  // namespace drz
