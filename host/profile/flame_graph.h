// A flame graph of folded stacks as an SVG file that a browser shows: one box per frame, as wide
// as the time of the samples it is in, callers below their callees, the whole at the bottom; a
// box's tooltip gives its full name, its samples, their share and the CPU time that stands for.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace drz {

// The SVG document for the stacks (folded, frames joined by ';', each with its samples) whose
// samples stand for `nanoseconds` of CPU time in all, under a title and a line of detail.
std::string flame_graph_svg(const std::map<std::string, uint64_t>& stacks, int64_t nanoseconds,
                            const std::string& title, const std::string& detail);

}  // namespace drz
