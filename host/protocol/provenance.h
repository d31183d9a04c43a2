// What the writers of one message's bytes did at each offset, and what a read of them finds
// there: the record that the protocol watch keeps beside each message's bytes while the tools'
// hooks are set, and judges every read against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/codec.h"

namespace drz {

// What a write left at a run of bytes: a typed value (the Scalar's own value), or WriteData's
// text, told apart when it was a number or a numeral ("3"), which a typed read then misreads.
enum class MarkKind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kUInt8,
  kUInt16,
  kUInt32,
  kFloat,
  kNumeral,
  kData
};

inline MarkKind mark_kind(Scalar type) { return static_cast<MarkKind>(type); }

struct Mark {
  uint32_t offset;
  uint32_t length;
  MarkKind kind;
  uint32_t place;     // the writing line, as the watch numbers places
  const void* state;  // the writing state
};

// Marks kept per message at most; past them its reads go unjudged.
constexpr size_t kMostMarks = 4096;

struct Provenance {
  uint32_t size = 0;
  uint32_t made_at = 0;              // the place of CreateMessage
  std::vector<Mark> marks;           // by offset, none overlapping
  bool overflowed = false;           // more writes than kMostMarks: not judged
  const void* last_state = nullptr;  // the state of the latest write, null before any
  uint32_t last_end = 0;             // where the latest write ended
  // What the state that holds the message now did with it.
  bool received = false;  // it came to this state by RecvMessage
  bool used = false;      // read, written or sent on since
  uint32_t received_at = 0;
  bool on_host = false;  // received by the host, from train `from_train`
  int32_t from_train = 0;
};

// Records a write; it replaces what it overlaps.
void record_write(Provenance* record, const Mark& mark);

// The end of the furthest write: where the writers stopped writing.
uint32_t written_extent(const Provenance& record);

enum class ReadFinding {
  kFits,        // what was written there, or bytes a judgement would call correct too
  kOwnEnd,      // the writing state reads on where its own writes ended: nothing there
  kPastEnd,     // every byte read lies past where the writers stopped
  kOtherType,   // one value of the same width, an integer for a Float or the other way
  kOtherSign,   // one value of the same width and the other signedness, read as another number
  kOtherWidth,  // not one value of this width: part of a wider one, or several narrower ones
  kNumeral,     // bytes that WriteData wrote as the text of a number
  kShortData,   // ReadData(n) gave fewer than n bytes: the message ends
};

struct ReadJudgement {
  ReadFinding finding = ReadFinding::kFits;
  size_t first = 0;  // the marks it is about: [first, first + count) of the record's marks
  size_t count = 0;
};

// A typed read that was made at `offset` by the state `reader`, of the message's bytes `data`.
ReadJudgement judge_typed_read(const Provenance& record, Scalar type, uint32_t offset,
                               const void* reader, const uint8_t* data);

// A typed read refused at `offset` for want of room: kOwnEnd, or kFits for the refusal's own
// report.
ReadJudgement judge_refused_read(const Provenance& record, uint32_t offset, const void* reader);

// ReadData at `offset` that gave `got` bytes of `count` asked (negative: up to the end).
ReadJudgement judge_data_read(const Provenance& record, uint32_t offset, uint32_t got,
                              int32_t count, const void* reader);

}  // namespace drz
