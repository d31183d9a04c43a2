/*
 * Parses option values strictly and formats counts and times; a parser that fails leaves `*value`
 * untouched.
 */
#include "host/report/numbers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace drz {

bool parse_number(const char* text, double lowest, bool lowest_allowed, double highest,
                  double* value) {
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  // Refuses text without a number, trailing characters, infinities and NaN, which would slip
  // through the range comparisons below.
  if (end == text || *end != '\0' || !std::isfinite(parsed)) return false;
  if (parsed < lowest || (parsed == lowest && !lowest_allowed) || parsed > highest) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parse_whole_number(const char* text, long long lowest, long long highest, long long* value) {
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an old error would refuse
  // a good number.
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || parsed < lowest || parsed > highest) {
    return false;
  }
  *value = parsed;
  return true;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  // The times 1, 2, 3 and 10 give 2.5.
  return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

std::string grouped(uint64_t count) {
  std::string digits = std::to_string(count);
  // Works from the right: 1234567 becomes 1234,567, then 1,234,567.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace drz
