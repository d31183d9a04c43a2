/*
 * Compares the CPU time of a Think with the tick interval and the server's frame, and words a
 * warning that SlowThinks::note hands out once, using the same function as test and as text.
 */
#include "host/report/think_pace.h"

#include <cstdio>

namespace drz {

namespace {

std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 0.01 ? "%.2f ms" : "%.1f ms", seconds * 1e3);
  return text;
}

}  // namespace

std::string describe_slow_think(double cpu_seconds, const ThinkPace& pace, uint32_t slow_ticks) {
  // Both tests are strict, and a limit of 0 or less is off. With a 50 ms interval and a 15 ms
  // frame, 0.02 s is past the frame only, 0.06 s past both.
  const bool past_interval =
      pace.interval_ms > 0 && cpu_seconds * 1e3 > static_cast<double>(pace.interval_ms);
  const bool past_frame = pace.frame_seconds > 0 && cpu_seconds > pace.frame_seconds;
  if (!past_interval && !past_frame) return std::string();
  std::string text =
      "Think took " + milliseconds(cpu_seconds) + " of the train's CPU time, longer than ";
  if (past_interval) {
    text += "the tick interval of " + std::to_string(pace.interval_ms) + " ms (" +
            pace.interval_from + ")";
  }
  if (past_interval && past_frame) text += " and than ";
  if (past_frame) {
    text +=
        "a frame of the server, " + milliseconds(pace.frame_seconds) + " (" + pace.frame_from + ")";
  }
  text += ", on " + std::to_string(slow_ticks) + (slow_ticks == 1 ? " tick" : " ticks") + " so far";
  text +=
      ": while Think runs the train reads no message and sees no new time; let the tick interval "
      "pace a Think that waits for time to pass, and spread long work over ticks (shown once for "
      "this train)";
  return text;
}

std::string SlowThinks::note(double cpu_seconds, const ThinkPace& pace) {
  // Once the count reaches kSlowTicksTold it stays there, which keeps the warning from coming
  // again. Fast ticks in between do not reset it.
  if (slow_ >= kSlowTicksTold) return std::string();
  if (describe_slow_think(cpu_seconds, pace, 1).empty()) return std::string();
  if (++slow_ < kSlowTicksTold) return std::string();
  return describe_slow_think(cpu_seconds, pace, slow_);
}

}  // namespace drz
