#include "scheduling/scheduling_lua.h"

#include "common/lua_args_lua.h"
#include "common/tool_hooks.h"
#include "scheduling/affinity.h"
#include "scheduling/sim_time.h"
#include "scheduling/tick_interval.h"

namespace drz {

int sched_set_fps_simulation(lua_State* L) {
  set_tick_interval(check_int32(L, 1));  // sign-extended; negative pauses are not refused
  return 0;
}

// A single's steps exceed a millisecond from 2^14 seconds on (2^-9 s there): a time that
// large, os.time() say, reaches the trains in steps they see as time standing still.
constexpr float kFinestTimeLimit = 16384.0f;

int sched_update_think(lua_State* L) {
  const lua_Number time = luaL_checknumber(L, 1);
  const float single = to_single(time);
  set_simulation_time(single);
  if (!(single > -kFinestTimeLimit && single < kFinestTimeLimit)) {  // NaN too
    const ToolHooks* hooks = tool_hooks();
    if (hooks != nullptr && hooks->coarse_time != nullptr) hooks->coarse_time(L, time);
  }
  return 0;
}

int sched_set_affinity_mask(lua_State* L) {
  set_affinity_mask(check_uint32(L, 1));
  return 0;
}

}  // namespace drz
