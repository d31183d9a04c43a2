#include "trains/worker_lua.h"

#include <cstdlib>
#include <lua.hpp>
#include <utility>

#include "common/registry_key_lua.h"
#include "scheduling/sim_time.h"
#include "scheduling/tick_interval.h"
#include "trains/worker_env_lua.h"

namespace drz {

namespace {

struct Setup {
  WorkerLaunch* launch;
  MonotonicInstant start;
  WorkerEnds* ends;
};

// Registry keys of the tick function and of the name "Think", made during setup so that the loop
// never allocates them, nor interns the name at every tick.
char tick_key;
char think_name_key;

int tick(lua_State* L);

// Opens the libraries and installs the environment; protected, since both allocate.
int setup_state(lua_State* L) {
  auto* setup = static_cast<Setup*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  luaL_openlibs(L);
  lua_settop(L, 0);
  setup->start = monotonic_now();
  WorkerLaunch& launch = *setup->launch;
  install_worker_env(L, launch.train_id, setup->start, std::move(launch.to_host),
                     std::move(launch.from_host), setup->ends);
  lua_pushcfunction(L, tick);
  store_in_registry(L, &tick_key);
  lua_pushliteral(L, "Think");
  store_in_registry(L, &think_name_key);
  return 0;
}

// One tick, called with the name "Think", the simulation time and the elapsed seconds: calls
// Think(time, elapsed). Looking up the global can run a script's metamethods, so it happens
// inside the protected call as well.
int tick(lua_State* L) {
  lua_pushvalue(L, 1);
  lua_gettable(L, LUA_GLOBALSINDEX);
  lua_replace(L, 1);
  lua_call(L, 2, 0);
  return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds only: LuaJIT's own allocator maps memory the leak checker does not scan and
// resizes it with calls ThreadSanitizer does not see, so a worker's objects come from malloc.
void* sanitized_alloc(void* /*ud*/, void* block, size_t /*old_size*/, size_t new_size) {
  if (new_size == 0) {
    std::free(block);
    return nullptr;
  }
  return std::realloc(block, new_size);
}

lua_State* new_worker_state() { return lua_newstate(sanitized_alloc, nullptr); }
#else
lua_State* new_worker_state() { return luaL_newstate(); }
#endif

// Negative intervals have no meaning as a pause; they keep the worker ticking.
void pause_after_tick() { sleep_milliseconds(tick_interval()); }

// Shortest wait before a worker tries again to make its state.
constexpr int64_t kRetryPause = 10;

// A state that cannot be had for lack of memory is tried again after each pause for as long as
// the launch still holds both channel ends and the train is not stopped, so that a train
// started at the edge of the address space runs once memory is back instead of never. Null
// once the ends have gone into a state that failed, or the train was stopped meanwhile.
lua_State* open_when_possible(WorkerLaunch& launch, MonotonicInstant& start, WorkerEnds* ends) {
  for (;;) {
    lua_State* L = open_worker_state(launch, start, ends);
    if (L != nullptr) return L;
    if (launch.to_host.released() || launch.from_host.released() || launch.stop_flag->is_set()) {
      return nullptr;
    }
    const int64_t interval = tick_interval();
    sleep_milliseconds(interval > kRetryPause ? interval : kRetryPause);
  }
}

// The script's top-level run, the loaded chunk on top, between the hooks when there are any.
int run_top_level(lua_State* L, const WorkerHooks* hooks, const WorkerWatch& watch) {
  if (hooks != nullptr) hooks->run_begins(watch.train);
  const int status = lua_pcall(L, 0, 0, watch.handler);
  if (hooks != nullptr) hooks->run_ended(watch.train, L);
  return status;
}

// Without the tools' hooks, as a server runs it, every error is dropped silently. A worker loads
// them once, as it starts; then one test per tick.
void run_worker(std::unique_ptr<WorkerLaunch> launch) {
  const ToolHooks* tools = tool_hooks();
  const WorkerHooks* hooks = tools != nullptr ? tools->worker : nullptr;
  MonotonicInstant start{};
  WorkerEnds ends;
  lua_State* L = open_when_possible(*launch, start, hooks != nullptr ? &ends : nullptr);
  if (L == nullptr) return;  // the launch frees the ends, the flag and the source
  const WorkerWatch watch = hooks != nullptr
                                ? hooks->started(L, launch->train_id, ends, launch->source)
                                : WorkerWatch{};
  if (load_worker_script(L, launch->source) != 0) {
    if (hooks != nullptr) hooks->load_failed(watch.train, L, launch->source);
  } else if (run_top_level(L, hooks, watch) != 0) {
    if (hooks != nullptr) hooks->run_failed(watch.train, L);
  } else {
    while (!launch->stop_flag->is_set()) {
      if (hooks != nullptr) hooks->tick_begins(watch.train);
      const int status = call_worker_tick(L, start, watch.handler);
      if (hooks != nullptr) hooks->tick_ended(watch.train, L, status);
      if (status != 0) lua_pop(L, 1);  // a failed Think is dropped
      pause_after_tick();
    }
  }
  lua_close(L);  // finalises the holders, which release the channel ends
  if (hooks != nullptr) hooks->ended(watch.train);
  launch->stop_flag.reset();
  launch.reset();  // and last the source
}

}  // namespace

lua_State* open_worker_state(WorkerLaunch& launch, MonotonicInstant& start, WorkerEnds* ends) {
  lua_State* L = new_worker_state();
  if (L == nullptr) return nullptr;
  Setup setup{&launch, {}, ends};
  if (lua_cpcall(L, setup_state, &setup) != 0) {
    lua_close(L);
    return nullptr;
  }
  lua_settop(L, 0);  // the two slots for the worker's life, out of the script's reach:
  push_from_registry(L, &think_name_key);  // kThinkNameSlot
  push_from_registry(L, &tick_key);        // kTickSlot
  if (ends != nullptr) take_worker_holders(L);
  start = setup.start;
  return L;
}

int load_worker_script(lua_State* L, const std::string& source) {
  return luaL_loadbufferx(L, source.data(), source.size(), kWorkerChunkName, "t");
}

int call_worker_tick(lua_State* L, MonotonicInstant start, int handler) {
  lua_pushvalue(L, kTickSlot);
  lua_pushvalue(L, kThinkNameSlot);
  lua_pushnumber(L, static_cast<lua_Number>(simulation_time()));
  lua_pushnumber(L, elapsed_seconds(start, monotonic_now()));
  return lua_pcall(L, 3, 0, handler);
}

bool start_train_worker(std::unique_ptr<WorkerLaunch>& launch) noexcept {
  return start_worker_thread(launch, run_worker);
}

}  // namespace drz
