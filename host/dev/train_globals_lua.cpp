#include "host/dev/train_globals_lua.h"

#include <algorithm>
#include <lua.hpp>
#include <mutex>
#include <utility>
#include <vector>

#include "host/report/hints.h"
#include "host/report/source_map.h"

namespace drz {

namespace {

constexpr size_t kMostNames = 256;  // noted of one train
constexpr size_t kMostSetters = 3;  // named in a hint
constexpr size_t kMostAwaited = 64;

// One train's worker.
struct TrainGlobals {
  int32_t id = 0;
  std::vector<std::string> worker_names;  // sorted; the worker's thread only
  // Name, and what it holds ("a function defined at ..."); guarded by the registry's mutex.
  std::vector<std::pair<std::string, std::string>> set;
};

// A global that a train read as nil and no other train was known to set.
struct Awaited {
  int32_t id;
  std::string name;
  std::string place;  // where the train read it
};

// Its mutex is the innermost: no other is taken while it is held, so that any train's thread may
// look up names while it holds its own record's.
struct Registry {
  std::mutex mutex;
  std::vector<TrainGlobals*> all;  // guarded by mutex
  std::vector<Awaited> awaited;    // guarded by mutex
};

// Made at the first train and never destroyed.
Registry* registry() {
  static Registry* made = new Registry;
  return made;
}

thread_local TrainGlobals* own_globals = nullptr;

// What a global holds, as the hint says it.
std::string describe_value(lua_State* L, int index, const SourceMap& sources) {
  if (lua_type(L, index) != LUA_TFUNCTION) return std::string("a ") + luaL_typename(L, index);
  lua_Debug ar{};
  lua_pushvalue(L, index);
  lua_getinfo(L, ">S", &ar);  // pops the function
  if (ar.linedefined <= 0) return "a function";
  return "a function defined at " + chunk_place(sources, ar.source, ar.linedefined);
}

}  // namespace

void note_worker_globals(int32_t id, lua_State* L) try {
  own_globals = nullptr;
  if (lua_checkstack(L, 2) == 0) return;
  TrainGlobals made;
  made.id = id;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) made.worker_names.emplace_back(lua_tostring(L, -2));
    lua_pop(L, 1);
  }
  std::sort(made.worker_names.begin(), made.worker_names.end());
  auto* entry = new TrainGlobals(std::move(made));
  Registry* r = registry();
  std::lock_guard<std::mutex> guard(r->mutex);
  r->all.push_back(entry);
  own_globals = entry;
} catch (...) {  // no memory: this train's globals go unnoted
}

std::vector<std::string> note_script_globals(lua_State* L, uint64_t tick,
                                             const SourceMap& sources) try {
  std::vector<std::string> late;
  TrainGlobals* entry = own_globals;
  if (entry == nullptr || tick == 0 || (tick & (tick - 1)) != 0) return late;
  if (lua_checkstack(L, 3) == 0) return late;
  std::vector<std::pair<std::string, std::string>> set;
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING && set.size() < kMostNames) {
      std::string name = lua_tostring(L, -2);
      if (!std::binary_search(entry->worker_names.begin(), entry->worker_names.end(), name)) {
        set.emplace_back(std::move(name), describe_value(L, -1, sources));
      }
    }
    lua_pop(L, 1);
  }
  Registry* r = registry();
  std::lock_guard<std::mutex> guard(r->mutex);
  entry->set.swap(set);
  for (auto a = r->awaited.begin(); a != r->awaited.end();) {
    const auto global = std::find_if(
        entry->set.begin(), entry->set.end(),
        [&a](const std::pair<std::string, std::string>& g) { return g.first == a->name; });
    if (a->id == entry->id || global == entry->set.end()) {
      ++a;
      continue;
    }
    late.push_back("train " + std::to_string(a->id) + ": hint for its error at " + a->place + ": " +
                   shared_global_text(a->name, "train " + std::to_string(entry->id) + " (" +
                                                   global->second + ")"));
    a = r->awaited.erase(a);
  }
  return late;
} catch (...) {  // no memory: the names stay as last noted
  return std::vector<std::string>();
}

std::string global_setters(int32_t id, const std::string& name, const std::string& place) {
  Registry* r = registry();
  std::lock_guard<std::mutex> guard(r->mutex);
  std::string setters;
  size_t named = 0;
  size_t more = 0;
  for (const TrainGlobals* entry : r->all) {
    if (entry->id == id) continue;  // an earlier worker of the same train is no other train
    for (const auto& global : entry->set) {
      if (global.first != name) continue;
      if (named == kMostSetters) {
        ++more;
        break;
      }
      setters += std::string(named == 0 ? "" : ", ") + "train " + std::to_string(entry->id) + " (" +
                 global.second + ")";
      ++named;
      break;
    }
  }
  if (more > 0) setters += " and " + std::to_string(more) + " more trains";
  const bool awaited =
      std::any_of(r->awaited.begin(), r->awaited.end(),
                  [id, &name](const Awaited& a) { return a.id == id && a.name == name; });
  if (named == 0 && !awaited && r->awaited.size() < kMostAwaited) {
    r->awaited.push_back(Awaited{id, name, place});
  }
  return setters;
}

}  // namespace drz
