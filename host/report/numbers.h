// The numbers of the command line, each option's value read whole.
#pragma once

namespace drz {

// A finite decimal number from `lowest` (`lowest` itself only when `lowest_allowed`) to
// `highest`.
bool parse_number(const char* text, double lowest, bool lowest_allowed, double highest,
                  double* value);

// A whole decimal number from `lowest` to `highest`.
bool parse_whole_number(const char* text, long long lowest, long long highest, long long* value);

}  // namespace drz
