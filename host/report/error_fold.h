// Repeated errors of a train folded into one line.
#pragma once

#include <cstdint>
#include <string>

namespace drz {

// Folds repeats of one error: the first of a run is shown whole, the ones after it with the same
// message only count, and a line sums them up once the run ends.
class ErrorFold {
 public:
  // A failed tick. True when its message repeats the last one: counted, not to be shown. When
  // false, `summary` gets the line for the repeats that this error ends, or stays empty.
  bool repeats(const std::string& message, uint64_t tick, std::string* summary);

  // A tick without an error, or the end: `summary` gets the line for the repeats it ends, or stays
  // empty.
  void end_run(std::string* summary);

 private:
  std::string message_;
  bool open_ = false;   // a run is going on
  uint64_t count_ = 0;  // repeats after the first error of the run
  uint64_t first_ = 0;  // tick of the first repeat
  uint64_t last_ = 0;
};

}  // namespace drz
