/*
 * Builds the texts of warnings about message reads, writes, sends and seeks, purely from values
 * the caller has already worked out. The texts for typed reads share a pattern: head names the
 * read and its offset, write_text names a write it met, and number_text shows the value that came
 * out, in most cases followed by advice on how to mend the script. The functions keep no state
 * between calls, so their order does not matter.
 */
#include "host/report/protocol_texts.h"

#include "host/report/warnings.h"

namespace drz {

namespace {

std::string bytes_text(uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// "WriteUInt8 at host.lua:14".
std::string write_text(const WriteSeen& write) { return write.method + " at " + write.place; }

// The read that matches a typed write: ReadUInt32 for WriteUInt32.
std::string matching_read(const std::string& write_method) {
  // A name without the "Write" prefix comes back unchanged.
  return write_method.compare(0, 5, "Write") == 0 ? "Read" + write_method.substr(5) : write_method;
}

std::string head(Scalar read, uint32_t offset) {
  return std::string(read_method_name(read)) + " at offset " + std::to_string(offset);
}

}  // namespace

std::string describe_other_type(Scalar read, uint32_t offset, const WriteSeen& write, double got,
                                double written) {
  return head(read, offset) + " reads the bytes of " + write_text(write) + ": it gives " +
         number_text(got) + " where " + number_text(written) + " was written; read them with " +
         matching_read(write.method) + ", or write a " + type_name(read);
}

std::string describe_other_sign(Scalar read, uint32_t offset, const WriteSeen& write, double got,
                                double written) {
  // The bits are the same and only their meaning differs: a byte written as 255 comes out of a
  // signed read as -1.
  return head(read, offset) + " gives " + number_text(got) + " where " + write_text(write) +
         " wrote " + number_text(written) + ": the two differ in signedness; read it with " +
         matching_read(write.method) + ", or write a " + type_name(read);
}

std::string describe_other_width(Scalar read, uint32_t offset, const std::vector<WriteSeen>& writes,
                                 uint32_t unwritten, double got) {
  std::string text = head(read, offset) + " reads ";
  std::string hint;
  // One write with unwritten bytes beside it goes to the other branch, because the read then
  // reaches outside that write.
  if (writes.size() == 1 && unwritten == 0) {  // within one wider value
    text += "part of the " + bytes_text(writes[0].length) + " that " + write_text(writes[0]) +
            " wrote at offset " + std::to_string(writes[0].offset);
    hint = "read them with " + matching_read(writes[0].method);
  } else {
    text += "what " + std::to_string(writes.size()) + (writes.size() == 1 ? " write" : " writes") +
            " stored, ";
    // Stays true only for several writes that are all one byte long, the sign of a value put
    // together by hand.
    bool bytes_only = writes.size() > 1;
    for (size_t i = 0; i < writes.size(); ++i) {
      bytes_only = bytes_only && writes[i].length == 1;
      // Only four writes are listed, but the loop runs on so that later lengths still count for
      // bytes_only. Eight one-byte writes give four names and "and 4 more".
      if (i >= 4) continue;
      if (i > 0) text += ", ";
      text += writes[i].method + " at offset " + std::to_string(writes[i].offset) + " (" +
              writes[i].place + ")";
    }
    if (writes.size() > 4) text += " and " + std::to_string(writes.size() - 4) + " more";
    if (unwritten > 0) text += ", and " + bytes_text(unwritten) + " never written";
    // Byte order matters here: the bytes 1 and 2, written in that order, read as a 16-bit value
    // give 1 + 2 * 256 = 513, not 258.
    hint = bytes_only ? std::string("a ") + type_name(read) +
                            " is stored low byte first: write it with " + write_method_name(read) +
                            " rather than byte by byte, or read the bytes as they were written"
                      : "read each value with the method that wrote it";
  }
  return text + ": it gives " + number_text(got) + "; " + hint;
}

std::string describe_numeral(Scalar read, uint32_t offset, const WriteSeen& write,
                             const std::string& text, double got) {
  // The number 12 is stored as the characters "1" and "2", bytes 49 and 50, which a 16-bit read
  // turns into 49 + 50 * 256 = 12849.
  return head(read, offset) + " gives " + number_text(got) + " from the text \"" + text +
         "\" that " + write_text(write) +
         " wrote: WriteData writes a number as its text; write "
         "the value with " +
         write_method_name(read);
}

std::string describe_past_end(Scalar read, uint32_t offset, const WriteSeen* last,
                              const std::string& made_at, double got) {
  std::string text = head(read, offset);
  if (last == nullptr) {
    text += " reads a message that nothing was written into (made at " + made_at + ")";
  } else {
    // The end of the furthest write is its offset plus its length: 4 bytes at offset 8 end at 12.
    text += " reads past where the writer stopped writing, at offset " +
            std::to_string(last->offset + last->length) + " after " + write_text(*last);
  }
  return text + ": it gives " + number_text(got) + ", from bytes never written";
}

std::string describe_own_end(const std::string& method, uint32_t offset) {
  return method + " at offset " + std::to_string(offset) +
         " reads on where this state's own writes to the message ended, where nothing is written; "
         "to read back what was written, Seek(0) first";
}

std::string describe_short_data(int32_t count, uint32_t got, uint32_t size,
                                const std::string& made_at) {
  return "ReadData(" + std::to_string(count) + ") gives only " + bytes_text(got) +
         ": the message ends after " + std::to_string(size) + " (made at " + made_at + ")";
}

std::string describe_cut_data(size_t length, uint32_t written, uint32_t size) {
  // The size that would do is the present size plus what was cut off: 10 bytes of which 4 fitted
  // into a message of 16 need 22. `written` must not exceed `length`, or the unsigned subtraction
  // wraps.
  return "WriteData wrote " + std::to_string(written) + " of its " + bytes_text(length) +
         ": the message ends after " + std::to_string(size) + ", and the rest is dropped (" +
         std::to_string(size + (length - written)) + " bytes would hold it)";
}

std::string describe_emptied_send(const std::string& call, const std::string& earlier) {
  // An empty `earlier` means the place of the first send is not known, so the text names none.
  return call + " of a message that " +
         (earlier.empty() ? std::string("a send") : "the send at " + earlier) +
         " emptied: nothing is sent (a message goes to one receiver; make one for each send)";
}

std::string describe_negative_seek(double offset, uint32_t size) {
  // The size appears twice because the position now equals it: "16 of 16 bytes".
  return "Seek(" + number_text(offset) + ") moves to the end of the message (" +
         std::to_string(size) + " of " + bytes_text(size) +
         "), not back: a negative offset is taken as a large one; give the offset itself, such as "
         "m:Tell() - 1";
}

std::string describe_dropped_unread() {
  // If the loop body calls RecvMessage again, the test has already taken a message that nobody
  // kept: of four messages, the body sees the second and the fourth.
  return "a message received here was dropped without a read of it (a drain loop whose test "
         "takes a message, as in 'while RecvMessage() do', drops every other one: keep what each "
         "call returns)";
}

}  // namespace drz
