// Numbers as the tools read them from the command line, each option's value whole, and as they
// show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drz {

// A finite decimal number from `lowest` (`lowest` itself only when `lowest_allowed`) to
// `highest`.
bool parse_number(const char* text, double lowest, bool lowest_allowed, double highest,
                  double* value);

// A whole decimal number from `lowest` to `highest`.
bool parse_whole_number(const char* text, long long lowest, long long highest, long long* value);

// The middle value of the times, or the mean of the two middle ones; at least one time.
double median(std::vector<double> times);

// A count with its thousands grouped: 9,950.
std::string grouped(uint64_t count);

}  // namespace drz
