// The protocol watch of the tools: beside each message's bytes, a record of what its writers did at
// each offset (the typed write or WriteData, with its place), which stays with the bytes from the
// state that wrote them, across a channel, to the state that reads them; each read is judged
// against it, and what does not match is warned of with both places. Sends of emptied messages,
// negative seeks, WriteData cut short and received messages dropped unread are warned of too.
//
// The records live in one book, keyed by the address of the bytes, which a send moves without a
// copy; a record goes as its bytes are freed: collected with their message, freed by a send that
// did not go, or dropped unreceived from a queue (the tools' unreceived hook). Any thread: the
// book has a lock of its own, under which nothing else is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/report/warn_hooks_lua.h"

struct lua_State;

namespace drz {

struct MessageEvent;
struct TypedRefusal;

// How a tool names places and shows the watch's warnings; set once, before any hook runs.
struct ProtocolTool {
  // The nearest script line of L as the tool names it in a warning's text, with the side where
  // the name does not tell it ("sv_drezinator_v3.lua:9 of train 7"); `bare` leaves the side out.
  // Empty when L has no line.
  std::string (*place)(lua_State* L, bool bare);
  // A warning at the nearest Lua caller of L, once per place and kind.
  PlaceWarning warn;
  // A warning at `place`, a bare place of the calling thread's side, once per place and kind.
  void (*warn_at)(const std::string& place, const std::string& kind, const std::string& text);
  // A received message collected without a read: by the host, from train `train`, or by the
  // calling thread's train. Null where the tool does not count them.
  void (*dropped_unread)(bool on_host, int32_t train);
};

void set_protocol_tool(const ProtocolTool* tool) noexcept;

// The tools' message_event hook.
void watch_message_event(lua_State* L, const MessageEvent& event);

// The tools' unreceived hook, and what a tool calls before it frees bytes that no state took.
void forget_message_bytes(const uint8_t* data) noexcept;

// The tools' refused hook where the watch is set: a refused typed read is told by the watch
// itself, which knows whether it reads on where its own state's writes ended.
void watch_refusal(lua_State* L, const TypedRefusal& refusal);

// How many messages the book holds a record of.
size_t watched_messages() noexcept;

}  // namespace drz
