// The one seam between the module and the development tools that link its code: the checker
// (drezinator-host --check) and the stand-in host's development mode (drezinator-host --dev).
// A tool sets one table of hooks, once, before the module's table is made and before any train
// starts; the shipped module never sets one, so it stays silent.
//
// The module reaches a hook only on a path that has already found what the hook is told of (a
// refused access, a second start of a registered id, an id of -2147483648, a time past 2^14 s),
// or once per worker and per tick; there it loads the table's pointer, relaxed, and tests it.
// Paths that fit load nothing. What a fitting path cannot tell without a test of its own (an
// integer write that clamps, a send to or receive from no train, a train's send given an id,
// what the scheduling calls were given, the bytes that messages own) is told by watched variants
// of those functions, which a state's message metatable, a worker's globals and the module's
// table get in place of the plain ones only when they are made while a table of hooks is set:
// the shipped module runs the plain ones. The pointer publishes nothing but itself, and its store
// comes before the threads that load it are created: relaxed.
//
// Each hook runs on the thread that met the event, in the Lua state of the call, and must not
// raise, yield or call into the module; a null field keeps its event silent. The worker hooks go
// together, as one table that a tool sets whole or not at all, so a worker tests one pointer and
// calls each of them. What a hook needs it is handed: a worker's ends, and it gives back the
// message handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct lua_State;

namespace drz {

class MessageSender;          // messaging/channel.h
class MessageReceiver;        // messaging/channel.h
struct TypedRefusal;          // messaging/message_lua.h
struct MessageEvent;          // messaging/message_lua.h
enum class Scalar : uint8_t;  // messaging/codec.h

// A worker's channel ends, which the holders of its state own; the worker keeps the holders on
// its state's stack, so that the ends stay where they are until the state closes.
struct WorkerEnds {
  const MessageSender* to_host = nullptr;
  const MessageReceiver* from_host = nullptr;
};

// What a tool gives back when a worker starts.
struct WorkerWatch {
  void* train = nullptr;  // handed to the other worker hooks
  int handler = 0;        // stack index of the message handler the hook pushed; 0 for none
};

// A call of a host function that the module lets pass without an error.
enum class HostSlip {
  kRegistered,      // InitializeTrain of a registered id: its new source never runs
  kInitLowestId,    // InitializeTrain of id -2147483648, which every id out of 32 bits becomes
  kDeinitLowestId,  // DeinitializeTrain of id -2147483648, likewise
  kSendNoTrain,     // SendMessage to an id with no train: the bytes are dropped
  kRecvNoTrain,     // RecvMessage from an id with no train
};

// A worker's life, on the worker's thread and in its state; `train` is what started gave. Every
// field is set.
struct WorkerHooks {
  // The state is open, the environment installed, `source` not yet loaded; the hook may set
  // hooks of the state and push the message handler of the top-level run and of every tick.
  WorkerWatch (*started)(lua_State* L, int32_t train_id, const WorkerEnds& ends,
                         const std::string& source);
  // The load failed, its message on top of the stack; the worker ends.
  void (*load_failed)(void* train, lua_State* L, const std::string& source);
  // The top-level run failed, the handler's result on top; the worker ends.
  void (*run_failed)(void* train, lua_State* L);
  // Around each Think call; with an error (status not 0) the handler's result is on top.
  void (*tick_begins)(void* train);
  void (*tick_ended)(void* train, lua_State* L, int status);
  // The state is closed; the worker ends.
  void (*ended)(void* train);
  // Around the top-level run, once the script has loaded; it ends before run_failed is told.
  void (*run_begins)(void* train);
  void (*run_ended)(void* train, lua_State* L);
};

struct ToolHooks {
  // Messages, on the thread and in the state (or coroutine) of the method call, whose Lua
  // caller is at level 1; the buffer must not be touched.
  // A typed access refused, or any method of a message whose bytes have left.
  void (*refused)(lua_State* L, const TypedRefusal& refusal);
  // An integer write that stored what differs from the value: clamped into the type's range,
  // its fraction dropped, or NaN stored as 0.
  void (*inexact_write)(lua_State* L, Scalar type, double value);

  // Workers; null keeps every worker silent.
  const WorkerHooks* worker;

  // Host functions, on the host's thread, in the host's state, whose Lua caller is at level 1;
  // `arg` is the index of the id argument.
  void (*host_slip)(lua_State* L, HostSlip slip, int32_t id, int arg);
  // DeinitializeTrain of a registered train, with the host's ends, just before they go; the
  // train is out of the registry already, and its lock is not held. No Lua call.
  void (*deinitializing)(int32_t id, const MessageSender& to_worker,
                         const MessageReceiver& from_worker);
  // UpdateThink of a time so large that single precision steps it by more than a millisecond.
  void (*coarse_time)(lua_State* L, double time);

  // Scheduling calls, through watched variants that the module's table (and, for the mask, a
  // worker's state) gets in place of the plain ones when the hook is set; on the thread and in
  // the state of the call, whose Lua caller is at level 1, once the plain function has run.
  // SetFPSSimulation, of the number given.
  void (*interval_set)(lua_State* L, double milliseconds);
  // SetAffinityMask, on the host or in a train, of the mask read; `applied` when the thread's
  // affinity was set, false when the system refused the mask and nothing changed.
  void (*affinity_set)(lua_State* L, uint32_t mask, bool applied);
  // UpdateThink, of the time given.
  void (*time_published)(lua_State* L, double time);

  // A train's SendMessage given a value after the message (an id, most likely), which it
  // ignores; through a watched variant, in the train's state, once the message has gone.
  void (*send_with_id)(lua_State* L);

  // The bytes that a state's messages own outside the Lua heap grew (by a new or received
  // message) or shrank (by a send or a finaliser), by `delta` bytes of capacity; on the state's
  // thread, through watched variants of CreateMessage, SendMessage, RecvMessage and the message
  // finaliser that states made while the hook is set have.
  void (*message_bytes)(lua_State* L, int64_t delta);

  // What a message's bytes went through, for a tool that follows them from their writer to their
  // reader: on the thread and in the state (or coroutine) of the call, whose Lua caller is at
  // level 1, after the call's own work. With it set, every state's message metatable,
  // CreateMessage, SendMessage and RecvMessage are watched variants that tell it.
  void (*message_event)(lua_State* L, const MessageEvent& event);
  // A queued block that a channel frees without its receiver having taken it, just before it
  // goes: at a release, or a slice of a stopped train's backlog. Any thread, under whatever lock
  // the freeing caller holds: no Lua call, no lock but the tool's own.
  void (*unreceived)(const uint8_t* data);
};

// The table in force; null as the process starts, and in the shipped module for ever. It
// publishes nothing but itself, stored before the threads that load it start: relaxed.
extern std::atomic<const ToolHooks*> tool_hooks_in_force;

// Any thread. Set once, before the threads that are to see it.
void set_tool_hooks(const ToolHooks* hooks) noexcept;

// Any thread: one relaxed load.
inline const ToolHooks* tool_hooks() noexcept {
  return tool_hooks_in_force.load(std::memory_order_relaxed);
}

}  // namespace drz
