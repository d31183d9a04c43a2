// The message buffer of both Lua sides: a full userdata "msgts" over a fixed-size byte array.
#pragma once

#include <cstdint>
#include <utility>

#include "common/userdata_lua.h"
#include "messaging/byte_block.h"
#include "messaging/codec.h"

namespace drz {

// The userdata block itself. `data` is null once the bytes have left (the buffer is emptied);
// a buffer of size 0 holds the placeholder of empty_placeholder() and owns nothing.
//
// Scripts can give any userdata the message metatable (debug.setmetatable), so a buffer is
// recognised by its contents: it has exactly this size and begins with the address of `tag`, a
// static object of the module that no script can write into a userdata. `metatable` is the
// address of the metatable it was made with, so that a buffer whose metatable a script replaced
// is refused without a lookup in the registry.
struct MessageBuffer {
  static char tag;
  const void* self;
  const void* metatable;
  uint8_t* data;
  uint32_t capacity;
  uint32_t size;
  uint32_t position;
  uint32_t dirty;  // every byte from here on is zero: the end of the furthest write
};

constexpr const char kMessageMetatable[] = "msgts";

// Pushes the state's message metatable, making and filling it on first use. It is kept under a
// private key of the registry and registered under kMessageMetatable as well, for scripts; the
// module never reads the name.
void push_message_metatable(lua_State* L);

// Counts the bytes that the calling thread's buffers own outside the Lua heap for its collector.
struct Pacer;

// A buffer just pushed, waiting for its bytes, and the pacer that is to count them (null when
// the thread has none).
struct NewMessage {
  MessageBuffer* buffer;
  Pacer* pacer;
};

// Blocks of this many bytes or fewer are not counted for the collector.
constexpr uint32_t kUncountedBytes = 64;

// Pushes a new buffer in the emptied state with the message metatable. When its bytes are to be
// counted (`counted`: false for a size known to be at most kUncountedBytes), first tells L's
// collector of the bytes that buffers took since it was last told, when that is due. May raise
// (a memory error, or an error of a finaliser that runs), which leaves nothing behind. Fill it
// with adopt_message_bytes.
NewMessage push_emptied_message(lua_State* L, bool counted);

// Gives the new buffer the block's bytes at position 0 and counts them where they count.
void adopt_message_bytes(const NewMessage& message, ByteBlock&& block) noexcept;

// Takes the bytes out, leaving the buffer emptied with its capacity, size and position; an
// empty block when it was emptied already.
inline ByteBlock take_message_bytes(MessageBuffer* buffer) noexcept {
  if (buffer->data == nullptr) return ByteBlock();
  return ByteBlock(std::exchange(buffer->data, nullptr), buffer->capacity, buffer->size,
                   buffer->dirty);
}

// Tells the calling thread's pacer that bytes it counted left with a send.
void uncount_sent_bytes(uint32_t capacity) noexcept;

// take_message_bytes for a send, which moves the bytes out of the state: its collector is no
// longer to count them.
inline ByteBlock send_message_bytes(MessageBuffer* buffer) noexcept {
  if (buffer->data != nullptr && buffer->capacity > kUncountedBytes) {
    uncount_sent_bytes(buffer->capacity);
  }
  return take_message_bytes(buffer);
}

// Raises the argument error luaL_checkudata gives for a value that is not a message.
[[noreturn]] void raise_not_a_message(lua_State* L, int arg);

// The buffer at `arg`, recognised by its contents and still carrying the metatable it was made
// with; anything else raises the argument error luaL_checkudata gives.
inline MessageBuffer* check_message(lua_State* L, int arg) {
  MessageBuffer* buffer = to_tagged_userdata<MessageBuffer>(L, arg);
  if (buffer != nullptr && lua_getmetatable(L, arg) != 0) {
    const bool own = lua_topointer(L, -1) == buffer->metatable;
    lua_pop(L, 1);
    if (own) return buffer;
  }
  raise_not_a_message(L, arg);
  return nullptr;
}

// CreateMessage(size), the same function on the host and in every worker.
int msg_create(lua_State* L);

// The bytes a buffer owns outside the Lua heap: its capacity, none once emptied or at size 0.
inline uint32_t owned_bytes(const MessageBuffer* buffer) noexcept {
  return buffer->data != nullptr ? buffer->capacity : 0;
}

// Tells the tools' hook, when one is set, that the messages of L own `delta` more bytes (or
// fewer); for the watched variants only.
void report_message_bytes(lua_State* L, int64_t delta);

// CreateMessage as the tools watch it: the same call, and the new message's bytes told, and the
// message told to the message watch (message_event below). What a worker's globals and the
// module's table get while the tools' hook of message bytes or the message watch is set, as a
// state's metatable then gets a finaliser that tells of the bytes it frees and of the message.
int msg_create_watched(lua_State* L);

// msg_create, or msg_create_watched while the tools' hooks ask for it: for a state's
// CreateMessage, once per state.
lua_CFunction message_creator();

// A typed read or write that a buffer refused: for want of room, or since its bytes had left;
// or any other method called on a buffer whose bytes had left.
struct TypedRefusal {
  Scalar type;
  bool write;
  bool emptied;  // no bytes at all; else position + width did not stay below size
  uint32_t position;
  uint32_t size;
  const char* method = nullptr;  // ReadData, WriteData, Seek or Tell, emptied; else null
};

// What a watched call did to a message, told to the tools' message_event hook after the call.
enum class MessageCall : uint8_t {
  kCreated,    // CreateMessage made `buffer`
  kRead,       // a typed read of `type`: made when the position moved, else refused
  kWritten,    // a typed write of `type`, likewise
  kReadData,   // ReadData, its count at argument 2
  kWroteData,  // WriteData, its text at argument 2 (a string now); `number` if a number was given
  kSeek,       // Seek, its offset at argument 2
  kSending,    // a send of `buffer`, before its bytes leave it; `train` the host's id argument
  kUnsent,     // the bytes at `data` that a send took did not go, and are freed after the hook
  kReceived,   // RecvMessage made `buffer`; `train` the host's id argument
  kCollected,  // the finaliser of `buffer`, before its bytes go
};

struct MessageEvent {
  MessageCall call;
  Scalar type = Scalar::UInt8;
  const MessageBuffer* buffer = nullptr;
  uint32_t position = 0;  // the buffer's position before the call
  const uint8_t* data = nullptr;
  bool number = false;
  bool on_host = false;  // the host's SendMessage or RecvMessage
  int32_t train = 0;
};

// Tells the tools' message_event hook, when one is set; for the watched variants only.
void watch_message(lua_State* L, const MessageEvent& event);

}  // namespace drz
