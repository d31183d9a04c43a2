// The globals that each train's script sets, for the hint under an error of another train that
// reads one of them as nil: every train has a Lua state of its own, and they share no globals.
// Entries are never freed: a train's thread may outlive the program's end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace drz {

class SourceMap;

// The worker's thread, once its state is made and before the script loads: the names that every
// worker's state has, which the script does not set, for train `id`.
void note_worker_globals(int32_t id, lua_State* L);

// The worker's thread, after tick `tick`: the globals that the script has set by then, looked
// at on ticks 1, 2, 4, 8 and so on (a global first set on tick 100 is known from tick 128).
// A function is noted with the place it is defined at, named by `sources`. Returns the late
// hints that this makes due (see global_setters), each a line to print.
std::vector<std::string> note_script_globals(lua_State* L, uint64_t tick, const SourceMap& sources);

// The trains, other than train `id`, whose script sets the global `name`, each with what it
// holds there: "train 5 (a function defined at shared.lua:3)". When there is none yet (the
// other train may not have run a tick), the name is kept, with the place that read it, and
// the first train that turns out to set it gives a late hint. Any thread.
std::string global_setters(int32_t id, const std::string& name, const std::string& place);

}  // namespace drz
