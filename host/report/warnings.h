// The texts of the tools' warnings, after "warning: ", and the kinds that tell them apart at
// one place.
#pragma once

#include <cstdint>
#include <string>

#include "common/tool_hooks.h"
#include "messaging/message_lua.h"

namespace drz {

// The name of the method that reads or writes the type: "ReadUInt16", "WriteFloat".
const char* scalar_method_name(Scalar type, bool write);

// What a refusal was, as a warning says it after "warning: ".
std::string describe_refusal(const TypedRefusal& refusal);

// A kind that tells refusals apart at one place.
std::string refusal_kind(const TypedRefusal& refusal);

// What such a require was, as a warning says it after "warning: ", and the kind that tells it
// apart at one place.
std::string describe_relative_require(const char* module, const char* file);
std::string relative_require_kind(const char* module);

// An integer write that stored what differs from the value.
std::string describe_inexact_write(Scalar type, double value);
std::string inexact_write_kind(Scalar type, double value);

// A host function's call that the module let pass: the id as the script gave it (`given`), and
// whether it did not fit the 32 bits; for the lowest-id slips the caller has found it did not.
std::string describe_host_slip(HostSlip slip, int32_t id, double given, bool wide);
std::string host_slip_kind(HostSlip slip);

// UpdateThink of a time that single precision steps by more than a millisecond.
std::string describe_coarse_time(double time);

// The methods and the name of a type: "ReadUInt16", "WriteUInt16", "UInt16".
const char* read_method_name(Scalar type);
const char* write_method_name(Scalar type);
const char* type_name(Scalar type);

// A number as a script would write it, to 14 digits.
std::string number_text(double value);

}  // namespace drz
