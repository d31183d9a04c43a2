// The hooks of the tools' table (common/tool_hooks.h) and of the require watch that end in a
// warning at the nearest Lua caller, shared by the checker and the development mode: each makes
// the warning's text and kind and hands them to the tool's place warning.
#pragma once

#include <cstdint>
#include <string>

#include "common/tool_hooks.h"

struct lua_State;

namespace drz {

struct TypedRefusal;

// Shows a warning at the nearest Lua caller of L, once per place and kind; must not raise.
using PlaceWarning = void (*)(lua_State* L, const std::string& kind, const std::string& text);

// The tool's place warning; set once, before the hooks below can be called.
void set_place_warning(PlaceWarning warn) noexcept;

// Shows a warning through the tool's place warning, when one is set.
void warn_at_caller(lua_State* L, const std::string& kind, const std::string& text);

// No memory for a text: no warning. A refused read is noted as well, for refused_read_place.
void warn_of_refusal(lua_State* L, const TypedRefusal& refusal);
void warn_of_inexact_write(lua_State* L, Scalar type, double value);
void warn_of_relative_require(lua_State* L, const char* module, const char* file);
void warn_of_host_slip(lua_State* L, HostSlip slip, int32_t id, int arg);
void warn_of_coarse_time(lua_State* L, double time);

// "chunk:line:" of the caller of the last read refused on this thread (it returned no value), as
// an error raised at that place begins; empty when there was none.
const char* refused_read_place() noexcept;

// The method of that read, "ReadUInt16" say; empty when there was none.
const char* refused_read_method() noexcept;

}  // namespace drz
