#include "scheduling/scheduling_lua.h"

#include "common/lua_args_lua.h"
#include "scheduling/affinity.h"
#include "scheduling/sim_time.h"
#include "scheduling/tick_interval.h"

namespace drz {

int sched_set_fps_simulation(lua_State* L) {
  set_tick_interval(check_int32(L, 1));  // sign-extended; negative pauses are not refused
  return 0;
}

int sched_update_think(lua_State* L) {
  set_simulation_time(to_single(luaL_checknumber(L, 1)));
  return 0;
}

int sched_set_affinity_mask(lua_State* L) {
  set_affinity_mask(check_uint32(L, 1));
  return 0;
}

}  // namespace drz
