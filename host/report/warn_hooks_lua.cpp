#include "host/report/warn_hooks_lua.h"

#include <atomic>
#include <lua.hpp>

#include "host/report/warnings.h"

namespace drz {

namespace {

// Publishes nothing but itself, set before any thread that warns starts: relaxed.
std::atomic<PlaceWarning> place_warning{nullptr};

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

}  // namespace drz
