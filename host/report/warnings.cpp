#include "host/report/warnings.h"

#include <cstddef>
#include <cstdint>

namespace drz {

namespace {

struct ScalarNames {
  const char* read;
  const char* write;
  uint32_t width;
};

// Indexed by Scalar.
constexpr ScalarNames kScalarNames[] = {
    {"ReadInt8", "WriteInt8", 1},     {"ReadInt16", "WriteInt16", 2},
    {"ReadInt32", "WriteInt32", 4},   {"ReadUInt8", "WriteUInt8", 1},
    {"ReadUInt16", "WriteUInt16", 2}, {"ReadUInt32", "WriteUInt32", 4},
    {"ReadFloat", "WriteFloat", 4},
};

}  // namespace

std::string describe_refusal(const TypedRefusal& refusal) {
  if (refusal.method != nullptr) {
    return std::string(refusal.method) + " on a message that was sent and holds no bytes";
  }
  const ScalarNames& names = kScalarNames[static_cast<size_t>(refusal.type)];
  const std::string method = refusal.write ? names.write : names.read;
  if (refusal.emptied) return method + " refused: the message was sent and holds no bytes";
  if (refusal.position >= refusal.size) {  // a ReadData(-1) or a Seek past the end left it there
    return method + " refused: the position is at the end of the message (" +
           std::to_string(refusal.position) + " of " + std::to_string(refusal.size) +
           (refusal.size == 1 ? " byte" : " bytes") + "): nothing is left to " +
           (refusal.write ? "write into" : "read");
  }
  return method + " refused: position " + std::to_string(refusal.position) + " + " +
         std::to_string(names.width) + (names.width == 1 ? " byte" : " bytes") +
         " needs a message of at least " +
         std::to_string(static_cast<uint64_t>(refusal.position) + names.width + 1) +
         " bytes, this one has " + std::to_string(refusal.size);
}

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

std::string relative_require_kind(const char* module) { return std::string("require ") + module; }

}  // namespace drz
