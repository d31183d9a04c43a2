#include "host/report/warn_hooks_lua.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <lua.hpp>

#include "host/report/places_lua.h"
#include "host/report/warnings.h"
#include "messaging/message_lua.h"

namespace drz {

namespace {

// Publishes nothing but itself, set before any thread that warns starts: relaxed.
std::atomic<PlaceWarning> place_warning{nullptr};

// The place of this thread's last refused read; each Lua state runs on one thread at a time.
thread_local char refused_read[LUA_IDSIZE + 16] = "";
thread_local const char* refused_method = "";

// A refused read returns no value: an argument error at its line may come of it.
void note_refused_read(lua_State* L, const TypedRefusal& refusal) {
  const bool read =
      refusal.method != nullptr ? std::strncmp(refusal.method, "Read", 4) == 0 : !refusal.write;
  if (!read) return;
  lua_Debug ar{};
  if (!find_script_line(L, 1, &ar)) return;
  std::snprintf(refused_read, sizeof refused_read, "%s:%d:", ar.short_src, ar.currentline);
  refused_method =
      refusal.method != nullptr ? refusal.method : scalar_method_name(refusal.type, false);
}

void warn(lua_State* L, const std::string& kind, const std::string& text) {
  const PlaceWarning show = place_warning.load(std::memory_order_relaxed);
  if (show != nullptr) show(L, kind, text);
}

}  // namespace

void set_place_warning(PlaceWarning show) noexcept {
  place_warning.store(show, std::memory_order_relaxed);
}

void warn_at_caller(lua_State* L, const std::string& kind, const std::string& text) {
  warn(L, kind, text);
}

void warn_of_refusal(lua_State* L, const TypedRefusal& refusal) try {
  note_refused_read(L, refusal);
  warn(L, refusal_kind(refusal), describe_refusal(refusal));
} catch (...) {  // no memory for the text
}

void warn_of_inexact_write(lua_State* L, Scalar type, double value) try {
  warn(L, inexact_write_kind(type, value), describe_inexact_write(type, value));
} catch (...) {
}

void warn_of_relative_require(lua_State* L, const char* module, const char* file) try {
  warn(L, relative_require_kind(module), describe_relative_require(module, file));
} catch (...) {
}

// The id argument as the script gave it tells a wide id from -2147483648 itself.
void warn_of_host_slip(lua_State* L, HostSlip slip, int32_t id, int arg) try {
  const double given = lua_tonumber(L, arg);
  const bool wide = !(given > -2147483649.0 && given < 2147483648.0);  // NaN too
  const bool lowest = slip == HostSlip::kInitLowestId || slip == HostSlip::kDeinitLowestId;
  if (lowest && !wide) return;                        // the id is -2147483648 indeed
  if (slip == HostSlip::kRegistered && wide) return;  // told as the wide id, at this place
  warn(L, host_slip_kind(slip), describe_host_slip(slip, id, given, wide));
} catch (...) {
}

void warn_of_coarse_time(lua_State* L, double time) try {
  warn(L, "UpdateThink", describe_coarse_time(time));
} catch (...) {
}

const char* refused_read_place() noexcept { return refused_read; }

const char* refused_read_method() noexcept { return refused_method; }

}  // namespace drz
