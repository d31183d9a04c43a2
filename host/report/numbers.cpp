#include "host/report/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace drz {

bool parse_number(const char* text, double lowest, bool lowest_allowed, double highest,
                  double* value) {
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(parsed)) return false;
  if (parsed < lowest || (parsed == lowest && !lowest_allowed) || parsed > highest) {
    return false;
  }
  *value = parsed;
  return true;
}

bool parse_whole_number(const char* text, long long lowest, long long highest, long long* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || parsed < lowest || parsed > highest) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace drz
