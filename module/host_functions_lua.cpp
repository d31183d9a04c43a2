#include "module/host_functions_lua.h"

#include <climits>
#include <lua.hpp>
#include <memory>
#include <utility>

#include "common/lua_args_lua.h"
#include "common/tool_hooks.h"
#include "messaging/message_lua.h"
#include "messaging/transfer_lua.h"
#include "scheduling/scheduling_lua.h"
#include "trains/registry.h"
#include "trains/worker_lua.h"

namespace drz {

namespace {

constexpr const char kVersion[] = "3.1.0";

// A host function's call that the module lets pass, told to the tools' hook when there is one;
// reached only on a path that has found it.
void report_slip(lua_State* L, HostSlip slip, int32_t id, int arg) {
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->host_slip != nullptr) hooks->host_slip(L, slip, id, arg);
}

// Told to the tools' hook when no train `id` is registered.
void report_if_no_train(lua_State* L, HostSlip slip, int32_t id, int arg) {
  const bool none =
      TrainRegistry::get().with_entry(id, [](TrainEntry* entry) { return entry == nullptr; });
  if (none) report_slip(L, slip, id, arg);
}

InitOutcome initialize_train(int32_t id, const char* source, size_t length) noexcept {
  try {
    return TrainRegistry::get().initialize(id, source, length, start_train_worker);
  } catch (...) {  // the lock itself failed; nothing was registered
    return InitOutcome::NoMemory;
  }
}

// InitializeTrain(id, source). A train that cannot be started is not left registered; the
// error is raised once the lock and every temporary are gone.
int host_init_train(lua_State* L) {
  const int32_t id = check_int32(L, 1);
  size_t length = 0;
  const char* source = luaL_checklstring(L, 2, &length);
  if (id == INT32_MIN) report_slip(L, HostSlip::kInitLowestId, id, 1);
  switch (initialize_train(id, source, length)) {
    case InitOutcome::Started:
      return 0;
    case InitOutcome::AlreadyRegistered:
      report_slip(L, HostSlip::kRegistered, id, 1);
      return 0;
    case InitOutcome::NoThread:
      return luaL_error(L, "cannot start train %d: no thread could be created for its worker",
                        static_cast<int>(id));
    case InitOutcome::NoMemory:
      break;
  }
  return luaL_error(L, "cannot start train %d: not enough memory", static_cast<int>(id));
}

// DeinitializeTrain(id): sets the stop flag and forgets the train; does not wait for it.
int host_deinit_train(lua_State* L) {
  const int32_t id = check_int32(L, 1);
  if (id == INT32_MIN) report_slip(L, HostSlip::kDeinitLowestId, id, 1);
  TrainRegistry& registry = TrainRegistry::get();
  const ToolHooks* hooks = tool_hooks();
  if (hooks == nullptr || hooks->deinitializing == nullptr) {
    (void)registry.deinitialize(id);
    return 0;
  }
  registry.pay_backlog();
  std::unique_ptr<TrainEntry> entry = registry.remove(id);
  if (entry == nullptr) return 0;
  hooks->deinitializing(id, entry->to_worker, entry->from_worker);
  registry.retire(std::move(entry));
  return 0;
}

// SendMessage(message, id): moves the bytes into the train's queue; without a train they go.
int host_send(lua_State* L) {
  MessageBuffer* message = check_message(L, 1);
  const int32_t id = check_int32(L, 2);
  ByteBlock block = send_message_bytes(message);
  if (block.empty()) return 0;
  TrainRegistry::get().with_entry(id, [&block](TrainEntry* entry) {
    if (entry != nullptr) (void)entry->to_worker.send(std::move(block));
  });
  return 0;  // an unsent block is freed here, after the lock
}

// RecvMessage(id). The lock is held inside each lookup, never across the Lua allocation
// between them.
int host_recv(lua_State* L) {
  const int32_t id = check_int32(L, 1);
  TrainRegistry& registry = TrainRegistry::get();
  registry.pay_backlog();
  return push_received(
      L, [&registry, id] { return registry.has_pending(id); },
      [&registry, id](ByteBlock& block) { return registry.receive(id, block); });
}

// SendMessage and RecvMessage as the tools watch them: the same calls, and the tools told of an
// id with no train and, for the message watch, of the send before the bytes leave, of bytes that
// did not go before they are freed, and of each message received. Only a table made while the
// tools' hooks are set has these, so that the shipped module's sends and receives test nothing
// more.
int host_send_watched(lua_State* L) {
  MessageBuffer* message = check_message(L, 1);
  const int32_t id = check_int32(L, 2);
  const uint32_t owned = owned_bytes(message);
  MessageEvent event{MessageCall::kSending, Scalar::UInt8, message, message->position};
  event.on_host = true;
  event.train = id;
  watch_message(L, event);
  {
    ByteBlock block = send_message_bytes(message);
    if (!block.empty()) {
      TrainRegistry::get().with_entry(id, [&block](TrainEntry* entry) {
        if (entry != nullptr) (void)entry->to_worker.send(std::move(block));
      });
    }
    if (!block.empty()) {
      event.call = MessageCall::kUnsent;
      event.data = block.data();
      watch_message(L, event);
    }
  }  // not sent: freed here
  if (owned != 0) report_message_bytes(L, -int64_t{owned});
  report_if_no_train(L, HostSlip::kSendNoTrain, id, 2);
  return 0;
}

int host_recv_watched(lua_State* L) {
  const int pushed = host_recv(L);
  const int32_t id = check_int32(L, 1);
  if (pushed == 0) {
    report_if_no_train(L, HostSlip::kRecvNoTrain, id, 1);
    return 0;
  }
  const auto* buffer = static_cast<const MessageBuffer*>(lua_touserdata(L, -1));
  report_message_bytes(L, owned_bytes(buffer));
  MessageEvent event{MessageCall::kReceived, Scalar::UInt8, buffer};
  event.on_host = true;
  event.train = id;
  watch_message(L, event);
  return pushed;
}

const luaL_Reg kHostFunctions[] = {
    {"CreateMessage", msg_create},
    {"InitializeTrain", host_init_train},
    {"DeinitializeTrain", host_deinit_train},
    {"SetAffinityMask", sched_set_affinity_mask},
    {"SetFPSSimulation", sched_set_fps_simulation},
    {"UpdateThink", sched_update_think},
    {"SendMessage", host_send},
    {"RecvMessage", host_recv},
    {nullptr, nullptr},
};

// Put in place of the two, at the same keys, in a table made while the tools' hooks are set.
const luaL_Reg kWatchedFunctions[] = {
    {"SendMessage", host_send_watched},
    {"RecvMessage", host_recv_watched},
    {nullptr, nullptr},
};

}  // namespace

void open_module_table(lua_State* L) {
  lua_newtable(L);
  lua_pushlstring(L, kVersion, sizeof kVersion - 1);
  lua_setfield(L, -2, "Version");
  luaL_register(L, nullptr, kHostFunctions);  // in order, each a closure without upvalues
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && (hooks->host_slip != nullptr || hooks->message_event != nullptr)) {
    luaL_register(L, nullptr, kWatchedFunctions);
  }
  if (hooks != nullptr && (hooks->message_bytes != nullptr || hooks->message_event != nullptr)) {
    lua_pushcfunction(L, msg_create_watched);
    lua_setfield(L, -2, "CreateMessage");
  }
  if (hooks != nullptr) put_watched_scheduling(L, *hooks);
  lua_setfield(L, LUA_GLOBALSINDEX, "Drezinator");
}

}  // namespace drz
