#include "messaging/message_lua.h"

#include <pthread.h>

#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <lua.hpp>
#include <new>
#include <optional>
#include <utility>

#include "common/lua_args_lua.h"
#include "common/registry_key_lua.h"
#include "common/tool_hooks.h"
#include "common/userdata_lua.h"
#include "messaging/codec.h"

namespace drz {

// Pops what the lookup of the metatable found and pushes a new, filled metatable, or the one that
// a finaliser registered meanwhile; out of line, since it runs once per state.
[[gnu::noinline]] void make_message_metatable(lua_State* L);

// A buffer is a small userdata that owns its bytes outside the Lua heap, so the collector cannot
// tell what dropping messages frees, and dropped messages would pile up until its next cycle.
// A pacer counts the bytes that buffers took in and the collector has not been told of, and
// tells it of them as allocated memory once they are worth a cycle: past kLeastDebt and half the
// heap, much as the collector's own pause waits for the heap to grow by its live size. Bytes
// that a send moves out again are taken off, since dropping them frees nothing.
//
// There is one pacer per thread rather than per state, found without a call into Lua: each Lua
// state is used by one thread only, and a worker's thread runs its one state. Blocks of up to
// kUncountedBytes are not counted: the userdata of their buffer, which the collector sees, is
// about as large, and the most frequent messages then pay nothing for the pacing.
struct Pacer {
  size_t debt;  // bytes, since the collector was last told
};

namespace {

// Registry key of the message metatable. The name kMessageMetatable is registered too, but any
// script can store something else under a name.
char message_metatable_key;

constexpr size_t kLeastDebt = size_t{1} << 20;

// Each thread's pacer, freed as the thread ends. Made as the module loads; without one (the
// process has used up its keys) the collector is not told.
pthread_key_t pacer_key;
const bool have_pacer_key = pthread_key_create(&pacer_key, std::free) == 0;

// The calling thread's pacer, made on first use; null when it cannot be had.
Pacer* thread_pacer() noexcept {
  if (!have_pacer_key) return nullptr;
  auto* pacer = static_cast<Pacer*>(pthread_getspecific(pacer_key));
  if (pacer != nullptr) return pacer;
  pacer = static_cast<Pacer*>(std::calloc(1, sizeof(Pacer)));
  if (pacer != nullptr && pthread_setspecific(pacer_key, pacer) != 0) {
    std::free(pacer);
    return nullptr;
  }
  return pacer;
}

// Tells L's collector of the debt when it is due: a step of that many KiB does the work that
// allocating them would. It may run finalisers, which may raise.
void pay_debt(lua_State* L, Pacer* pacer) {
  if (pacer == nullptr || pacer->debt < kLeastDebt) return;
  const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) << 10;
  if (pacer->debt < heap / 2) return;
  const size_t kib = pacer->debt >> 10;
  pacer->debt = 0;
  (void)lua_gc(L, LUA_GCSTEP, kib > INT_MAX ? INT_MAX : static_cast<int>(kib));
}

// Reached only on the refusing path, so that accesses that fit never load the tools' hooks.
void report_refusal(lua_State* L, Scalar type, bool write, const MessageBuffer* buffer) {
  const ToolHooks* hooks = tool_hooks();
  if (hooks == nullptr || hooks->refused == nullptr) return;
  hooks->refused(
      L, TypedRefusal{type, write, buffer->data == nullptr, buffer->position, buffer->size});
}

// The untyped methods on an emptied buffer, reached only when its bytes have left.
void report_emptied(lua_State* L, const char* method, const MessageBuffer* buffer) {
  const ToolHooks* hooks = tool_hooks();
  if (hooks == nullptr || hooks->refused == nullptr) return;
  hooks->refused(L,
                 TypedRefusal{Scalar::UInt8, false, true, buffer->position, buffer->size, method});
}

// Shared body of the seven typed reads.
int read_method(lua_State* L, Scalar type) {
  MessageBuffer* buffer = check_message(L, 1);
  const std::optional<double> value =
      read_scalar(type, buffer->data, buffer->size, buffer->position);
  if (!value) {  // emptied, or no room
    report_refusal(L, type, false, buffer);
    return 0;
  }
  lua_pushnumber(L, *value);
  return 1;
}

// Shared body of the seven typed writes.
int write_method(lua_State* L, Scalar type) {
  MessageBuffer* buffer = check_message(L, 1);
  const double value = luaL_checknumber(L, 2);
  if (!write_scalar(type, value, buffer->data, buffer->size, buffer->position)) {
    report_refusal(L, type, true, buffer);  // emptied, or no room
  } else if (buffer->position > buffer->dirty) {
    buffer->dirty = buffer->position;
  }
  return 0;
}

int msg_read_i8(lua_State* L) { return read_method(L, Scalar::Int8); }
int msg_read_i16(lua_State* L) { return read_method(L, Scalar::Int16); }
int msg_read_i32(lua_State* L) { return read_method(L, Scalar::Int32); }
int msg_read_u8(lua_State* L) { return read_method(L, Scalar::UInt8); }
int msg_read_u16(lua_State* L) { return read_method(L, Scalar::UInt16); }
int msg_read_u32(lua_State* L) { return read_method(L, Scalar::UInt32); }
int msg_read_float(lua_State* L) { return read_method(L, Scalar::Float); }

int msg_write_i8(lua_State* L) { return write_method(L, Scalar::Int8); }
int msg_write_i16(lua_State* L) { return write_method(L, Scalar::Int16); }
int msg_write_i32(lua_State* L) { return write_method(L, Scalar::Int32); }
int msg_write_u8(lua_State* L) { return write_method(L, Scalar::UInt8); }
int msg_write_u16(lua_State* L) { return write_method(L, Scalar::UInt16); }
int msg_write_u32(lua_State* L) { return write_method(L, Scalar::UInt32); }
int msg_write_float(lua_State* L) { return write_method(L, Scalar::Float); }

// A typed write as write_method makes it, and then told to the tools' hooks: an integer write
// when what it stored differs from the value, and every write to the message watch. Only a state
// made while the tools' hooks are set has these in its metatable, so that the shipped module's
// writes test nothing more.
int watched_write(lua_State* L, Scalar type) {
  const MessageBuffer* buffer = check_message(L, 1);
  const uint32_t before = buffer->position;
  write_method(L, type);
  const double value = lua_tonumber(L, 2);  // what write_method read
  const ToolHooks* hooks = tool_hooks();
  if (hooks == nullptr) return 0;
  if (buffer->position != before && !stores_exactly(type, value) &&
      hooks->inexact_write != nullptr) {
    hooks->inexact_write(L, type, value);
  }
  if (hooks->message_event != nullptr) {
    hooks->message_event(L, MessageEvent{MessageCall::kWritten, type, buffer, before});
  }
  return 0;
}

template <Scalar kType>
int msg_write_watched(lua_State* L) {
  return watched_write(L, kType);
}

// A typed read as read_method makes it, then told to the message watch.
int watched_read(lua_State* L, Scalar type) {
  const MessageBuffer* buffer = check_message(L, 1);
  const uint32_t before = buffer->position;
  const int pushed = read_method(L, type);
  watch_message(L, MessageEvent{MessageCall::kRead, type, buffer, before});
  return pushed;
}

template <Scalar kType>
int msg_read_watched(lua_State* L) {
  return watched_read(L, kType);
}

// ReadData(count): a negative count, taken as unsigned, reads up to the end. The position moves
// only once the string exists, so a memory error while making it leaves the buffer as it was.
int msg_read_data(lua_State* L) {
  MessageBuffer* buffer = check_message(L, 1);
  const uint32_t count = check_uint32(L, 2);
  uint32_t position = buffer->position;
  const std::optional<ByteRun> run = read_data(buffer->data, buffer->size, position, count);
  if (!run) {  // emptied
    report_emptied(L, "ReadData", buffer);
    return 0;
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(run->data), run->length);
  buffer->position = position;
  return 1;
}

// WriteData(text): what does not fit is dropped.
int msg_write_data(lua_State* L) {
  MessageBuffer* buffer = check_message(L, 1);
  size_t length = 0;
  const char* text = luaL_checklstring(L, 2, &length);
  if (buffer->data == nullptr) report_emptied(L, "WriteData", buffer);
  (void)write_data(buffer->data, buffer->size, buffer->position, text, length);
  if (buffer->position > buffer->dirty) buffer->dirty = buffer->position;
  return 0;
}

// Tell(): also on an emptied buffer, which keeps the position it had.
int msg_tell(lua_State* L) {
  const MessageBuffer* buffer = check_message(L, 1);
  if (buffer->data == nullptr) report_emptied(L, "Tell", buffer);
  lua_pushinteger(L, static_cast<lua_Integer>(buffer->position));
  return 1;
}

// Seek(offset): a negative offset, taken as unsigned, lies beyond the end.
int msg_seek(lua_State* L) {
  MessageBuffer* buffer = check_message(L, 1);
  const uint32_t offset = check_uint32(L, 2);
  if (buffer->data == nullptr) report_emptied(L, "Seek", buffer);
  seek(buffer->data, buffer->size, buffer->position, offset);
  return 0;
}

// Scripts reach the finaliser as msg:__gc(), so it may run again on a buffer it has emptied. It
// asks only that its argument be a buffer, whatever its metatable: the collector calls it on a
// buffer that a script gave a copy of the metatable too, and refusing that one would keep its
// bytes for ever and raise the error at whatever allocation ran the collector.
int msg_gc(lua_State* L) {
  MessageBuffer* buffer = to_tagged_userdata<MessageBuffer>(L, 1);
  if (buffer == nullptr) return luaL_typerror(L, 1, kMessageMetatable);
  if (buffer->capacity != 0) (void)take_message_bytes(buffer);  // freed as the block goes
  return 0;
}

// The untyped methods and the finaliser as the message watch sees them: the plain method, then
// the watch told, with the position the call began at.
int msg_read_data_watched(lua_State* L) {
  const MessageBuffer* buffer = check_message(L, 1);
  const uint32_t before = buffer->position;
  const int pushed = msg_read_data(L);
  watch_message(L, MessageEvent{MessageCall::kReadData, Scalar::UInt8, buffer, before});
  return pushed;
}

int msg_write_data_watched(lua_State* L) {
  const MessageBuffer* buffer = check_message(L, 1);
  const uint32_t before = buffer->position;
  const bool number = lua_type(L, 2) == LUA_TNUMBER;  // made a string by the call
  msg_write_data(L);
  MessageEvent event{MessageCall::kWroteData, Scalar::UInt8, buffer, before};
  event.number = number;
  watch_message(L, event);
  return 0;
}

int msg_seek_watched(lua_State* L) {
  const MessageBuffer* buffer = check_message(L, 1);
  const uint32_t before = buffer->position;
  msg_seek(L);
  watch_message(L, MessageEvent{MessageCall::kSeek, Scalar::UInt8, buffer, before});
  return 0;
}

// The finaliser, with the message told to the message watch before its bytes go and the bytes it
// freed told to the tools' hook of message bytes; in the metatable of a state made while either
// hook is set.
int msg_gc_watched(lua_State* L) {
  const MessageBuffer* buffer = to_tagged_userdata<MessageBuffer>(L, 1);
  const uint32_t owned = buffer != nullptr ? owned_bytes(buffer) : 0;
  if (buffer != nullptr) {
    watch_message(L,
                  MessageEvent{MessageCall::kCollected, Scalar::UInt8, buffer, buffer->position});
  }
  msg_gc(L);
  if (owned != 0) report_message_bytes(L, -int64_t{owned});
  return 0;
}

// In the order the metatable is filled.
const luaL_Reg kMethods[] = {
    {"__gc", msg_gc},
    {"ReadData", msg_read_data},
    {"WriteData", msg_write_data},
    {"ReadInt8", msg_read_i8},
    {"ReadInt16", msg_read_i16},
    {"ReadInt32", msg_read_i32},
    {"WriteInt8", msg_write_i8},
    {"WriteInt16", msg_write_i16},
    {"WriteInt32", msg_write_i32},
    {"ReadUInt8", msg_read_u8},
    {"ReadUInt16", msg_read_u16},
    {"ReadUInt32", msg_read_u32},
    {"WriteUInt8", msg_write_u8},
    {"WriteUInt16", msg_write_u16},
    {"WriteUInt32", msg_write_u32},
    {"ReadFloat", msg_read_float},
    {"WriteFloat", msg_write_float},
    {"Tell", msg_tell},
    {"Seek", msg_seek},
    {nullptr, nullptr},
};

// Put in place of the integer writes, at the same keys, in a state made while the tools' hooks
// are set.
const luaL_Reg kWatchedWrites[] = {
    {"WriteInt8", msg_write_watched<Scalar::Int8>},
    {"WriteInt16", msg_write_watched<Scalar::Int16>},
    {"WriteInt32", msg_write_watched<Scalar::Int32>},
    {"WriteUInt8", msg_write_watched<Scalar::UInt8>},
    {"WriteUInt16", msg_write_watched<Scalar::UInt16>},
    {"WriteUInt32", msg_write_watched<Scalar::UInt32>},
    {nullptr, nullptr},
};

// Put in place of every method, at the same keys, in a state made while the tools' message
// watch is set.
const luaL_Reg kWatchedMethods[] = {
    {"__gc", msg_gc_watched},
    {"ReadData", msg_read_data_watched},
    {"WriteData", msg_write_data_watched},
    {"ReadInt8", msg_read_watched<Scalar::Int8>},
    {"ReadInt16", msg_read_watched<Scalar::Int16>},
    {"ReadInt32", msg_read_watched<Scalar::Int32>},
    {"WriteInt8", msg_write_watched<Scalar::Int8>},
    {"WriteInt16", msg_write_watched<Scalar::Int16>},
    {"WriteInt32", msg_write_watched<Scalar::Int32>},
    {"ReadUInt8", msg_read_watched<Scalar::UInt8>},
    {"ReadUInt16", msg_read_watched<Scalar::UInt16>},
    {"ReadUInt32", msg_read_watched<Scalar::UInt32>},
    {"WriteUInt8", msg_write_watched<Scalar::UInt8>},
    {"WriteUInt16", msg_write_watched<Scalar::UInt16>},
    {"WriteUInt32", msg_write_watched<Scalar::UInt32>},
    {"ReadFloat", msg_read_watched<Scalar::Float>},
    {"WriteFloat", msg_write_watched<Scalar::Float>},
    {"Seek", msg_seek_watched},
    {nullptr, nullptr},
};

// push_message_metatable, inlined where buffers are made.
inline void push_metatable(lua_State* L) {
  push_from_registry(L, &message_metatable_key);
  // Anything but a table there (a script can reach the key by walking the registry) would make
  // lua_setmetatable fail its contract; a new table replaces it.
  if (lua_type(L, -1) != LUA_TTABLE) make_message_metatable(L);
}

// push_emptied_message, inlined into CreateMessage.
inline NewMessage push_new_message(lua_State* L, bool counted) {
  Pacer* pacer = counted ? thread_pacer() : nullptr;
  pay_debt(L, pacer);
  auto* buffer = new (lua_newuserdata(L, sizeof(MessageBuffer)))
      MessageBuffer{&MessageBuffer::tag, nullptr, nullptr, 0, 0, 0, 0};
  push_metatable(L);
  buffer->metatable = lua_topointer(L, -1);
  lua_setmetatable(L, -2);
  return NewMessage{buffer, pacer};
}

// Zero-filled bytes for a new buffer; false when they cannot be had.
bool allocate_message_bytes(const NewMessage& message, uint32_t size) noexcept {
  ByteBlock block = ByteBlock::allocate(size);
  if (block.empty()) return false;
  adopt_message_bytes(message, std::move(block));
  message.buffer->dirty = 0;  // every byte is zero, whatever a block in general may say
  return true;
}

}  // namespace

char MessageBuffer::tag;

void push_message_metatable(lua_State* L) { push_metatable(L); }

void make_message_metatable(lua_State* L) {
  lua_pop(L, 1);
  // Registered only once complete: a memory error while filling it leaves nothing behind that
  // a later buffer could pick up half-filled.
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, kMethods);
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->inexact_write != nullptr)
    luaL_register(L, nullptr, kWatchedWrites);
  if (hooks != nullptr && hooks->message_bytes != nullptr) {
    lua_pushcfunction(L, msg_gc_watched);
    lua_setfield(L, -2, "__gc");
  }
  if (hooks != nullptr && hooks->message_event != nullptr)
    luaL_register(L, nullptr, kWatchedMethods);
  // Filling it allocates, which may run finalisers that make messages and so register a table
  // of their own first: that one stays, so that every buffer of the state shares one.
  push_from_registry(L, &message_metatable_key);
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_remove(L, -2);
    return;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kMessageMetatable);  // for scripts to find; never read here
  lua_pushvalue(L, -1);
  store_in_registry(L, &message_metatable_key);
}

NewMessage push_emptied_message(lua_State* L, bool counted) { return push_new_message(L, counted); }

void adopt_message_bytes(const NewMessage& message, ByteBlock&& block) noexcept {
  MessageBuffer* buffer = message.buffer;
  assert(buffer->data == nullptr);
  if (message.pacer != nullptr && block.capacity() > kUncountedBytes) {
    message.pacer->debt += block.capacity();
  }
  buffer->capacity = block.capacity();
  buffer->size = block.size();
  buffer->position = 0;
  buffer->dirty = block.dirty();
  buffer->data = block.release();
}

void uncount_sent_bytes(uint32_t capacity) noexcept {
  if (Pacer* pacer = thread_pacer()) {
    pacer->debt -= pacer->debt < capacity ? pacer->debt : capacity;
  }
}

void raise_not_a_message(lua_State* L, int arg) {
  luaL_typerror(L, arg, kMessageMetatable);
  __builtin_unreachable();  // luaL_typerror raises, and lua_error never returns
}

// The userdata comes first, so that bytes are never allocated without an owner; when calloc
// fails, the emptied buffer is simply collected.
int msg_create(lua_State* L) {
  const int32_t size = check_int32(L, 1);
  luaL_argcheck(L, size >= 0, 1, "size must not be negative");
  const NewMessage message = push_new_message(L, size > int32_t{kUncountedBytes});
  if (!allocate_message_bytes(message, static_cast<uint32_t>(size))) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  return 1;
}

void report_message_bytes(lua_State* L, int64_t delta) {
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->message_bytes != nullptr) hooks->message_bytes(L, delta);
}

int msg_create_watched(lua_State* L) {
  msg_create(L);
  const auto* buffer = static_cast<const MessageBuffer*>(lua_touserdata(L, -1));
  report_message_bytes(L, owned_bytes(buffer));
  watch_message(L, MessageEvent{MessageCall::kCreated, Scalar::UInt8, buffer});
  return 1;
}

lua_CFunction message_creator() {
  const ToolHooks* hooks = tool_hooks();
  const bool watched =
      hooks != nullptr && (hooks->message_bytes != nullptr || hooks->message_event != nullptr);
  return watched ? msg_create_watched : msg_create;
}

void watch_message(lua_State* L, const MessageEvent& event) {
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->message_event != nullptr) hooks->message_event(L, event);
}

}  // namespace drz
