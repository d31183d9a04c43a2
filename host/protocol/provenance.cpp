/*
 * Keeps a message's writes as marks sorted by offset that never overlap, and judges reads against
 * them. record_write maintains that order, on which the binary search behind the judgements rests.
 * A judgement gives a finding and, for some findings, a range of indexes into record.marks, which
 * holds only until the next write, so a caller must use it under the same lock. The last writer
 * and its end are kept apart from the marks, to tell a state reading on after its own write. Once
 * a record has overflowed, its marks are gone and each read is judged as fitting.
 */
#include "host/protocol/provenance.h"

#include <algorithm>
#include <optional>

namespace drz {

namespace {

// Bytes of a typed kind; 0 for text.
uint32_t kind_width(MarkKind kind) {
  switch (kind) {
    case MarkKind::kInt8:
    case MarkKind::kUInt8:
      return 1;
    case MarkKind::kInt16:
    case MarkKind::kUInt16:
      return 2;
    case MarkKind::kInt32:
    case MarkKind::kUInt32:
    case MarkKind::kFloat:
      return 4;
    case MarkKind::kNumeral:
    case MarkKind::kData:
      break;
  }
  return 0;
}

uint32_t width_of(Scalar type) { return kind_width(mark_kind(type)); }

uint32_t end_of(const Mark& mark) { return mark.offset + mark.length; }

// The first mark that ends after `offset`.
size_t first_reaching(const Provenance& record, uint32_t offset) {
  // The search works on the marks' ends, which ascend because the marks are sorted and disjoint.
  // With marks [0,4) and [4,6), offset 4 gives index 1, as the first mark ends there.
  const auto it = std::upper_bound(record.marks.begin(), record.marks.end(), offset,
                                   [](uint32_t at, const Mark& mark) { return at < end_of(mark); });
  return static_cast<size_t>(it - record.marks.begin());
}

// The marks that overlap [offset, end), as a judgement's range.
ReadJudgement overlapping(const Provenance& record, uint32_t offset, uint32_t end) {
  // A read of [2,6) over marks [0,4) and [4,6) gives first 0 and count 2; with no overlap the
  // count is 0.
  ReadJudgement found;
  found.first = first_reaching(record, offset);
  size_t last = found.first;
  while (last < record.marks.size() && record.marks[last].offset < end) ++last;
  found.count = last - found.first;
  return found;
}

ReadJudgement finding(ReadFinding what, size_t first = 0, size_t count = 0) {
  ReadJudgement judgement;
  judgement.finding = what;
  judgement.first = first;
  judgement.count = count;
  return judgement;
}

// The reading state is the one whose write came last, and reads on where that write ended.
bool at_own_end(const Provenance& record, uint32_t offset, const void* reader) {
  return record.last_state != nullptr && record.last_state == reader && offset == record.last_end;
}

// The value at the offset as `type` reads it.
std::optional<double> value_as(Scalar type, const uint8_t* data, uint32_t size, uint32_t offset) {
  uint32_t position = offset;
  return read_scalar(type, data, size, position);
}

}  // namespace

void record_write(Provenance* record, const Mark& mark) {
  // An empty write covers no byte, and must not move last_end or become the last writer.
  if (mark.length == 0) return;
  record->last_state = mark.state;
  record->last_end = end_of(mark);
  if (record->overflowed) return;
  std::vector<Mark>& marks = record->marks;
  if (marks.empty() || end_of(marks.back()) <= mark.offset) {  // the usual case: on at the end
    // Past the limit the whole list goes, since a partial one would make written bytes look
    // unwritten.
    if (marks.size() >= kMostMarks) {
      record->overflowed = true;
      marks.clear();
      marks.shrink_to_fit();
      return;
    }
    marks.push_back(mark);
    return;
  }
  // Keeps what lies outside the new write, cutting the marks it overlaps.
  const size_t first = first_reaching(*record, mark.offset);
  size_t last = first;
  while (last < marks.size() && marks[last].offset < end_of(mark)) ++last;
  std::vector<Mark> middle;
  // A write of [2,4) inside a mark [0,8) leaves [0,2) before it and [4,8) after it, both with the
  // old mark's kind and place.
  if (first < last && marks[first].offset < mark.offset) {
    Mark before = marks[first];
    before.length = mark.offset - before.offset;
    middle.push_back(before);
  }
  middle.push_back(mark);
  if (first < last && end_of(marks[last - 1]) > end_of(mark)) {
    Mark after = marks[last - 1];
    // The length comes first: end_of needs the old offset.
    after.length = end_of(after) - end_of(mark);
    after.offset = end_of(mark);
    middle.push_back(after);
  }
  // A write inside one mark adds two to the list, so the limit is checked on the size after the
  // splice.
  if (marks.size() - (last - first) + middle.size() > kMostMarks) {
    record->overflowed = true;
    marks.clear();
    marks.shrink_to_fit();
    return;
  }
  marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(first),
              marks.begin() + static_cast<std::ptrdiff_t>(last));
  marks.insert(marks.begin() + static_cast<std::ptrdiff_t>(first), middle.begin(), middle.end());
}

uint32_t written_extent(const Provenance& record) {
  return record.marks.empty() ? 0 : end_of(record.marks.back());
}

ReadJudgement judge_typed_read(const Provenance& record, Scalar type, uint32_t offset,
                               const void* reader, const uint8_t* data) {
  if (record.overflowed) return finding(ReadFinding::kFits);
  const uint32_t width = width_of(type);
  const ReadJudgement found = overlapping(record, offset, offset + width);
  if (found.count == 0) {
    // Checked before the past-end case: after a state writes bytes 0 to 3, its own read at 4 is
    // kOwnEnd, while another state's is kPastEnd.
    if (at_own_end(record, offset, reader)) return finding(ReadFinding::kOwnEnd);
    if (offset >= written_extent(record)) {
      const size_t marks = record.marks.size();
      // Points at the last mark, the write that the read went beyond.
      return marks == 0 ? finding(ReadFinding::kPastEnd)
                        : finding(ReadFinding::kPastEnd, marks - 1, 1);
    }
    return finding(ReadFinding::kFits);  // a gap left between writes: zero by design
  }
  for (size_t i = found.first; i < found.first + found.count; ++i) {
    // Text of other kinds may be bytes packed by hand (string.char): nothing to judge by.
    if (record.marks[i].kind == MarkKind::kData) return finding(ReadFinding::kFits);
  }
  for (size_t i = found.first; i < found.first + found.count; ++i) {
    if (record.marks[i].kind == MarkKind::kNumeral) return finding(ReadFinding::kNumeral, i, 1);
  }
  const Mark& mark = record.marks[found.first];
  // The kind's width is compared as well because a mark may have been cut: an Int32 of which two
  // bytes remain has length 2, yet does not match an Int16 read.
  const bool one_value = found.count == 1 && mark.offset == offset && mark.length == width &&
                         kind_width(mark.kind) == width;
  if (!one_value) return finding(ReadFinding::kOtherWidth, found.first, found.count);
  if (mark.kind == mark_kind(type)) return finding(ReadFinding::kFits);
  if (type == Scalar::Float || mark.kind == MarkKind::kFloat) {
    return finding(ReadFinding::kOtherType, found.first, 1);
  }
  // The same width, the other signedness: wrong only where the two read the bytes differently.
  const auto written = static_cast<Scalar>(mark.kind);
  // The cast above holds because both text kinds have returned by now. A byte of 100 reads alike
  // as Int8 and UInt8 and fits; 200 reads as -56 in Int8 and is kOtherSign.
  if (value_as(written, data, record.size, offset) == value_as(type, data, record.size, offset)) {
    return finding(ReadFinding::kFits);
  }
  return finding(ReadFinding::kOtherSign, found.first, 1);
}

ReadJudgement judge_refused_read(const Provenance& record, uint32_t offset, const void* reader) {
  if (record.overflowed || !at_own_end(record, offset, reader)) return finding(ReadFinding::kFits);
  // A refused read has no extent, so one byte is probed: if another write lies at the offset, the
  // state is not reading into nothing.
  return overlapping(record, offset, offset + 1).count == 0 ? finding(ReadFinding::kOwnEnd)
                                                            : finding(ReadFinding::kFits);
}

ReadJudgement judge_data_read(const Provenance& record, uint32_t offset, uint32_t got,
                              int32_t count, const void* reader) {
  if (record.overflowed || count == 0) return finding(ReadFinding::kFits);
  // At least one byte is probed even when nothing was got, as an empty range would miss a mark
  // that starts right at the offset.
  if (at_own_end(record, offset, reader) &&
      overlapping(record, offset, offset + std::max<uint32_t>(got, 1)).count == 0) {
    return finding(ReadFinding::kOwnEnd);
  }
  // The sign is tested before the cast, which would turn a negative count into a huge one. Asking
  // for 10 and getting 6 is kShortData.
  if (count > 0 && got < static_cast<uint32_t>(count)) return finding(ReadFinding::kShortData);
  return finding(ReadFinding::kFits);
}

}  // namespace drz
