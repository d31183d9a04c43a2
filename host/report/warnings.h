// The texts of the tools' warnings, after "warning: ", and the kinds that tell them apart at
// one place.
#pragma once

#include <string>

#include "messaging/message_lua.h"

namespace drz {

// What a refusal was, as a warning says it after "warning: ".
std::string describe_refusal(const TypedRefusal& refusal);

// A kind that tells refusals apart at one place.
std::string refusal_kind(const TypedRefusal& refusal);

// What such a require was, as a warning says it after "warning: ", and the kind that tells it
// apart at one place.
std::string describe_relative_require(const char* module, const char* file);
std::string relative_require_kind(const char* module);

}  // namespace drz
