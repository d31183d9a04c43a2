// The texts of the protocol watch's warnings, after "warning: ": a read that finds other than its
// writer left there, and the writes, sends and seeks that do other than their caller meant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "messaging/codec.h"

namespace drz {

// One write that a read met: its method, its bytes and its place, as the tool names places.
struct WriteSeen {
  std::string method;  // "WriteUInt32", "WriteData"
  uint32_t offset;
  uint32_t length;
  std::string place;
};

// A typed read that met a value of the same width and another type or signedness: it gave `got`
// where the write stored `written`.
std::string describe_other_type(Scalar read, uint32_t offset, const WriteSeen& write, double got,
                                double written);
std::string describe_other_sign(Scalar read, uint32_t offset, const WriteSeen& write, double got,
                                double written);

// A typed read that met other than one value of its width: part of a wider write, or several;
// `unwritten` of its bytes were never written.
std::string describe_other_width(Scalar read, uint32_t offset, const std::vector<WriteSeen>& writes,
                                 uint32_t unwritten, double got);

// A typed read of the bytes that WriteData wrote as the text of a number.
std::string describe_numeral(Scalar read, uint32_t offset, const WriteSeen& write,
                             const std::string& text, double got);

// A typed read past where the writers stopped; `last` the furthest write, when there is one, and
// `made_at` where the message was made.
std::string describe_past_end(Scalar read, uint32_t offset, const WriteSeen* last,
                              const std::string& made_at, double got);

// ReadData(count) past where the writers stopped, as the state that wrote last.
std::string describe_own_end(const std::string& method, uint32_t offset);

// ReadData(count) that gave `got` bytes as the message of `size` bytes ended.
std::string describe_short_data(int32_t count, uint32_t got, uint32_t size,
                                const std::string& made_at);

// WriteData of `length` bytes that wrote `written` before the message of `size` bytes ended.
std::string describe_cut_data(size_t length, uint32_t written, uint32_t size);

// A send of a message that a send had emptied; `earlier` where, empty when not known.
std::string describe_emptied_send(const std::string& call, const std::string& earlier);

// Seek of a negative offset, which moved the position to the end of `size` bytes.
std::string describe_negative_seek(double offset, uint32_t size);

// A received message collected without a read of it.
std::string describe_dropped_unread();

}  // namespace drz
