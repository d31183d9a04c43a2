#include "messaging/message_lua.h"

#include <atomic>
#include <cassert>
#include <lua.hpp>
#include <new>
#include <optional>
#include <utility>

#include "common/lua_args_lua.h"
#include "common/userdata_lua.h"
#include "messaging/codec.h"

namespace drz {

namespace {

// Registry key of the message metatable. The name kMessageMetatable is registered too, but any
// script can store something else under a name.
char message_metatable_key;

// Publishes nothing but itself, and is stored before the observed threads start: relaxed.
std::atomic<RefusalObserver> refusal_observer{nullptr};

// Reached only on the refusing path, so that accesses that fit never load the observer.
void report_refusal(lua_State* L, Scalar type, bool write, const MessageBuffer* buffer) {
  const RefusalObserver observer = refusal_observer.load(std::memory_order_relaxed);
  if (observer == nullptr) return;
  observer(L, TypedRefusal{type, write, buffer->data == nullptr, buffer->position, buffer->size});
}

// The untyped methods on an emptied buffer, reached only when its bytes have left.
void report_emptied(lua_State* L, const char* method, const MessageBuffer* buffer) {
  const RefusalObserver observer = refusal_observer.load(std::memory_order_relaxed);
  if (observer == nullptr) return;
  observer(L, TypedRefusal{Scalar::UInt8, false, true, buffer->position, buffer->size, method});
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

// Scripts reach the finaliser as msg:__gc(), so it may run again on a buffer it has emptied.
int msg_gc(lua_State* L) {
  MessageBuffer* buffer = check_message(L, 1);
  if (buffer->capacity != 0) (void)take_message_bytes(buffer);  // freed as the block goes
  return 0;
}

struct Method {
  const char* name;
  lua_CFunction function;
};

// In the order the metatable is filled.
constexpr Method kMethods[] = {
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
};

// Zero-filled bytes for a new buffer; false when they cannot be had.
bool allocate_message_bytes(MessageBuffer* buffer, uint32_t size) noexcept {
  ByteBlock block = ByteBlock::allocate(size);
  if (block.empty()) return false;
  adopt_message_bytes(buffer, std::move(block));
  return true;
}

}  // namespace

void push_message_metatable(lua_State* L) {
  lua_pushlightuserdata(L, &message_metatable_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  if (!lua_isnil(L, -1)) return;
  lua_pop(L, 1);
  // Registered only once complete: a memory error while filling it leaves nothing behind that
  // a later buffer could pick up half-filled.
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  for (const Method& m : kMethods) {
    lua_pushcclosure(L, m.function, 0);
    lua_setfield(L, -2, m.name);
  }
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, kMessageMetatable);  // for scripts to find; never read here
  lua_pushlightuserdata(L, &message_metatable_key);
  lua_pushvalue(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

MessageBuffer* push_emptied_message(lua_State* L) {
  auto* buffer = new (lua_newuserdata(L, sizeof(MessageBuffer))) MessageBuffer{nullptr, 0, 0, 0};
  push_message_metatable(L);
  lua_setmetatable(L, -2);
  return buffer;
}

void adopt_message_bytes(MessageBuffer* buffer, ByteBlock&& block) noexcept {
  assert(buffer->data == nullptr);
  buffer->capacity = block.capacity();
  buffer->size = block.size();
  buffer->position = 0;
  buffer->data = block.release();
}

ByteBlock take_message_bytes(MessageBuffer* buffer) noexcept {
  if (buffer->data == nullptr) return ByteBlock();
  return ByteBlock(std::exchange(buffer->data, nullptr), buffer->capacity, buffer->size);
}

MessageBuffer* check_message(lua_State* L, int arg) {
  void* buffer = to_registered_userdata(L, arg, &message_metatable_key);
  if (buffer == nullptr) luaL_typerror(L, arg, kMessageMetatable);
  return static_cast<MessageBuffer*>(buffer);
}

// The userdata comes first, so that bytes are never allocated without an owner; when calloc
// fails, the emptied buffer is simply collected.
int msg_create(lua_State* L) {
  const int32_t size = check_int32(L, 1);
  luaL_argcheck(L, size >= 0, 1, "size must not be negative");
  MessageBuffer* buffer = push_emptied_message(L);
  if (!allocate_message_bytes(buffer, static_cast<uint32_t>(size))) {
    lua_pushliteral(L, "not enough memory");
    return lua_error(L);
  }
  return 1;
}

void set_refusal_observer(RefusalObserver observer) noexcept {
  refusal_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace drz
