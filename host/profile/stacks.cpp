/*
 * Tallies samples in two ordered maps, one by whole stack and one by innermost line, and turns
 * them into a ranked list or folded text. Each sample adds one to both maps, so the counts of
 * either sum to samples_.
 */
#include "host/profile/stacks.h"

#include <algorithm>

namespace drz {

void StackProfile::add(const std::string& stack, const std::string& place,
                       const std::string& function) {
  ++samples_;
  ++stacks_[stack];
  ++lines_[{place, function}];
}

std::vector<LineWeight> StackProfile::heaviest_lines(size_t count) const {
  std::vector<LineWeight> lines;
  lines.reserve(lines_.size());
  for (const auto& [key, samples] : lines_)
    lines.push_back(LineWeight{key.first, key.second, samples});
  // Ties in the order of the map: by place, then function.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const LineWeight& a, const LineWeight& b) { return a.samples > b.samples; });
  // Only ever shrinks: a count above the number of lines returns them all.
  if (lines.size() > count) lines.resize(count);
  return lines;
}

std::string StackProfile::folded_text() const {
  std::string text;
  for (const auto& [stack, samples] : stacks_) {
    text += stack;
    text += ' ';
    text += std::to_string(samples);
    text += '\n';
  }
  return text;
}

std::string folded_frame_name(const std::string& name) {
  std::string fit = name;
  for (char& c : fit) {
    if (c == ';') c = ',';
    // Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
    // signed and become spaces.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return fit;
}

}  // namespace drz
