/*
 * Turns the facts of a refused, inexact or pointless call into the sentence a warning shows, and
 * into a short kind string that warn_hooks_lua.cpp hands on beside it. Two constant tables,
 * indexed by the numeric value of Scalar and of HostSlip, supply the method and type names, so
 * their rows must stay in the order of those enums. The functions share no changing state and
 * never touch a Lua state. Building a string can run out of memory, which the hooks there catch.
 */
#include "host/report/warnings.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace drz {

namespace {

// One row per Scalar. Float has no clamping range, so its two bounds are 0 and mean nothing.
struct ScalarNames {
  const char* read;
  const char* write;
  // Bytes the value takes in a message; describe_refusal adds it to the position.
  uint32_t width;
  const char* type;
  double min;  // the range an integer write clamps into
  double max;
};

// Indexed by Scalar.
constexpr ScalarNames kScalarNames[] = {
    {"ReadInt8", "WriteInt8", 1, "Int8", -128.0, 127.0},
    {"ReadInt16", "WriteInt16", 2, "Int16", -32768.0, 32767.0},
    {"ReadInt32", "WriteInt32", 4, "Int32", -2147483648.0, 2147483647.0},
    {"ReadUInt8", "WriteUInt8", 1, "UInt8", 0.0, 255.0},
    {"ReadUInt16", "WriteUInt16", 2, "UInt16", 0.0, 65535.0},
    {"ReadUInt32", "WriteUInt32", 4, "UInt32", 0.0, 4294967295.0},
    {"ReadFloat", "WriteFloat", 4, "Float", 0.0, 0.0},
};

// What an integer write of the value stores, and why that differs: below, above or NaN.
enum class Inexact { kNaN, kBelow, kAbove, kFraction };

// Expects a write already found inexact: kFraction is simply what remains, so 5.0 would land there
// too. NaN goes first because its comparisons are false and it would pass for a fraction. The
// range goes before the fraction: 255.5 for a UInt8 is kAbove, as it is clamped to 255.
Inexact inexact_of(const ScalarNames& names, double value) {
  if (std::isnan(value)) return Inexact::kNaN;
  if (value < names.min) return Inexact::kBelow;
  if (value > names.max) return Inexact::kAbove;
  return Inexact::kFraction;
}

// Indexed by HostSlip.
constexpr const char* kSlipCalls[] = {"InitializeTrain", "InitializeTrain", "DeinitializeTrain",
                                      "SendMessage", "RecvMessage"};

}  // namespace

std::string number_text(double value) {
  // The longest result has a sign, 14 digits, a point and an exponent such as e+308, 21
  // characters, so 32 bytes suffice. The 32-bit bounds have 10 digits and print whole.
  char text[32];
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

const char* read_method_name(Scalar type) { return kScalarNames[static_cast<size_t>(type)].read; }

const char* write_method_name(Scalar type) { return kScalarNames[static_cast<size_t>(type)].write; }

const char* type_name(Scalar type) { return kScalarNames[static_cast<size_t>(type)].type; }

const char* scalar_method_name(Scalar type, bool write) {
  const ScalarNames& names = kScalarNames[static_cast<size_t>(type)];
  return write ? names.write : names.read;
}

std::string describe_refusal(const TypedRefusal& refusal) {
  // A refusal with a method name is told by that name alone; its type, position and size are not
  // looked at.
  if (refusal.method != nullptr) {
    return std::string(refusal.method) + " on a message that was sent and holds no bytes";
  }
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  const std::string method = refusal.write ? names.write : names.read;
  // Tested before the position, since a size of 0 would also meet the next condition and give the
  // wrong reason.
  if (refusal.emptied) return method + " refused: the message was sent and holds no bytes";
  if (refusal.position >= refusal.size) {  // a ReadData(-1) or a Seek past the end left it there
    return method + " refused: the position is at the end of the message (" +
           std::to_string(refusal.position) + " of " + std::to_string(refusal.size) +
           (refusal.size == 1 ? " byte" : " bytes") + "): nothing is left to " +
           (refusal.write ? "write into" : "read");
  }
  // The length asked for is one byte more than the value covers: ReadUInt16 at position 3 of 5
  // bytes gives 3 + 2 + 1, "at least 6 bytes, this one has 5". The sum is made in 64 bits so that
  // a position near the 32-bit limit does not wrap.
  return method + " refused: position " + std::to_string(refusal.position) + " + " +
         std::to_string(names.width) + (names.width == 1 ? " byte" : " bytes") +
         " needs a message of at least " +
         std::to_string(static_cast<uint64_t>(refusal.position) + names.width + 1) +
         " bytes, this one has " + std::to_string(refusal.size);
}

// Position and size stay out of the kind, so a loop failing at one line with changing positions
// keeps one kind, while "ReadUInt16 e" and "ReadUInt16 r" remain two.
std::string refusal_kind(const TypedRefusal& refusal) {
  if (refusal.method != nullptr) return refusal.method;
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  return std::string(refusal.write ? names.write : names.read) + (refusal.emptied ? " e" : " r");
}

std::string describe_relative_require(const char* module, const char* file) {
  return std::string("require(\"") + module + "\") finds " + file +
         " only through a relative entry of package.path: a server's current directory is its "
         "own, and the train fails there";
}

// The module's name is part of the kind, so two modules required on one line are told separately.
std::string relative_require_kind(const char* module) { return std::string("require ") + module; }

// WriteUInt8(300), for example, "stores 255", names the range 0 to 255 and suggests % 256, the
// maximum plus 1. The type must be an integer one.
std::string describe_inexact_write(Scalar type, double value) {
  const ScalarNames& names = kScalarNames[static_cast<size_t>(type)];
  const std::string call = std::string(names.write) + "(" + number_text(value) + ") stores ";
  // Among the integer types a minimum of 0 marks the unsigned ones; it also picks the article, "a
  // UInt8" but "an Int8".
  const bool is_unsigned = names.min == 0;
  const std::string range = std::string(is_unsigned ? "a " : "an ") + names.type +
                            " holds the whole numbers " + number_text(names.min) + " to " +
                            number_text(names.max);
  switch (inexact_of(names, value)) {
    case Inexact::kNaN:
      return call + "0: NaN has no integer value";
    case Inexact::kBelow:
      return call + number_text(names.min) + ": " + range + ", and a value below is clamped";
    case Inexact::kAbove:
      return call + number_text(names.max) + ": " + range + ", and a value above is clamped" +
             (is_unsigned
                  ? " (a counter stays there: wrap it with % " + number_text(names.max + 1) + ")"
                  : std::string());
    case Inexact::kFraction:
      break;
  }
  // Truncation goes toward zero: WriteInt8(-2.7) stores -2.
  return call + number_text(std::trunc(value)) +
         ": integer writes drop the fraction (round the value first, or write a Float)";
}

std::string inexact_write_kind(Scalar type, double value) {
  const ScalarNames& names = kScalarNames[static_cast<size_t>(type)];
  // In the order of Inexact, whose value is the index.
  static const char* const kKinds[] = {" nan", " below", " above", " fraction"};
  return std::string(names.write) + kKinds[static_cast<size_t>(inexact_of(names, value))];
}

// `id` is what the module used and `given` what the script wrote. They part when the id is wide:
// 3000000000 arrives as -2147483648, a number the script never mentioned, so those texts quote
// `given`.
std::string describe_host_slip(HostSlip slip, int32_t id, double given, bool wide) {
  const std::string call = kSlipCalls[static_cast<size_t>(slip)];
  const std::string number = std::to_string(id);
  const std::string wide_text = "the id " + number_text(given) +
                                " does not fit 32 bits and becomes -2147483648, as every id out "
                                "of range does (train ids are -2147483648 to 2147483647)";
  if (slip == HostSlip::kInitLowestId) {
    return call + "(" + number_text(given) + ", ...): " + wide_text +
           "; a second start of such an id finds it registered, and its source never runs";
  }
  switch (slip) {
    case HostSlip::kRegistered:
      return call + "(" + number + ", ...): train " + number +
             " is registered already, so this source never runs (DeinitializeTrain(" + number +
             ") first, or another id)";
    // Returned above already; listed so that the switch names this slip too.
    case HostSlip::kInitLowestId:  // above
    case HostSlip::kDeinitLowestId:
      return call + "(" + number_text(given) + "): " + wide_text;
    case HostSlip::kSendNoTrain:
      return call + "(m, " + number_text(given) +
             "): " + (wide ? wide_text + ", where" : "no train " + number + " is registered:") +
             " the message is dropped";
    case HostSlip::kRecvNoTrain:
      return call + "(" + number_text(given) + "): " +
             (wide ? wide_text + "; no train has that id"
                   : "no train " + number + " is registered") +
             ": nothing comes from it";
  }
  return call;
}

std::string host_slip_kind(HostSlip slip) {
  return "slip " + std::to_string(static_cast<int>(slip));
}

std::string describe_coarse_time(double time) {
  const float single = static_cast<float>(time);
  const std::string call = "UpdateThink(" + number_text(time) + "): ";
  if (!std::isfinite(single)) return call + "trains get it in single precision, as no finite time";
  // A float has 24 significant bits, so neighbours lie 2^(exponent - 23) apart. For 1700000000 the
  // exponent is 30 and the step 2^7 = 128 s; for 100000 it is 16 and the step 0.0078125 s. An
  // infinite value has no such exponent, hence the return before this.
  const double step = std::ldexp(1.0, std::ilogb(single) - 23);
  return call + "trains get the time in single precision, which at this size moves in steps of " +
         number_text(step) +
         " s, and between steps they see it stand still; publish a smaller time, such as the "
         "seconds since the server started";
}

}  // namespace drz
