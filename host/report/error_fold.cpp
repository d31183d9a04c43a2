/*
 * Compares each error with the last one, counting repeats until another message or end_run closes
 * the run.
 */
#include "host/report/error_fold.h"

#include "host/report/numbers.h"

namespace drz {

bool ErrorFold::repeats(const std::string& message, uint64_t tick, std::string* summary) {
  if (open_ && message == message_) {
    if (count_ == 0) first_ = tick;
    ++count_;
    last_ = tick;
    return true;
  }
  end_run(summary);
  open_ = true;
  message_ = message;
  return false;
}

void ErrorFold::end_run(std::string* summary) {
  // Repeats on ticks 5 to 7 give "the same error on 3 ticks, 5 to 7".
  if (open_ && count_ > 0) {
    *summary = "the same error on " + grouped(count_) + (count_ == 1 ? " tick, " : " ticks, ") +
               grouped(first_);
    if (last_ != first_) *summary += " to " + grouped(last_);
  }
  open_ = false;
  count_ = 0;
}

}  // namespace drz
