// A train's profile: its samples, by stack and by line, each standing for the same CPU time of
// the train. A stack is kept in the folded form that flame-graph tools read, its frames outermost
// first and joined by ';'; each frame names a function and the line it was at ("heavy
// (sv_drezinator_v3.lua:5)").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace drz {

// One line's share of the profile: the innermost Lua function's line in the samples.
struct LineWeight {
  std::string place;     // "sv_drezinator_v3.lua:5"
  std::string function;  // "heavy"
  uint64_t samples = 0;
};

class StackProfile {
 public:
  // Adds a sample at the folded stack, whose innermost line is `place` in `function`.
  void add(const std::string& stack, const std::string& place, const std::string& function);

  uint64_t samples() const { return samples_; }
  const std::map<std::string, uint64_t>& stacks() const { return stacks_; }

  // The lines with the most time, heaviest first, at most `count`.
  std::vector<LineWeight> heaviest_lines(size_t count) const;

  // The folded stacks, one "frame;frame;frame count" line each, the count in samples.
  std::string folded_text() const;

 private:
  uint64_t samples_ = 0;
  std::map<std::string, uint64_t> stacks_;
  std::map<std::pair<std::string, std::string>, uint64_t> lines_;  // by place and function
};

// A name made fit for a frame of a folded stack: no ';' (it separates frames) and no control
// character (a line holds one stack).
std::string folded_frame_name(const std::string& name);

}  // namespace drz
