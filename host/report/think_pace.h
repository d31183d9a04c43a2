// A Think call that takes longer than the pause its train is given between ticks, or than one
// frame of the server: the development mode and the checker tell it once per train, on the third
// tick that does (one slow tick, the first that loads and compiles, say, is no habit). Measured
// by the train's own CPU time, which a busy machine does not stretch as it does the wall clock.
#pragma once

#include <cstdint>
#include <string>

namespace drz {

// The two lengths a Think is held against, each with where it comes from as a warning names it.
struct ThinkPace {
  int64_t interval_ms = 0;    // the tick interval; 0 or less: ticks follow each other, no limit
  std::string interval_from;  // "SetFPSSimulation(20) at host.lua:22"
  double frame_seconds = 0;   // a frame of the server; 0: none
  std::string frame_from;     // "at 66 frames per second"
};

// The warning's text, after "warning: ", for a Think that used `cpu_seconds`, the `slow_ticks`th
// that was slow; empty when it fits both.
std::string describe_slow_think(double cpu_seconds, const ThinkPace& pace, uint32_t slow_ticks);

// Slow ticks that a train has had before its warning is told.
constexpr uint32_t kSlowTicksTold = 3;

// One train's slow Think calls; its owner's thread only.
class SlowThinks {
 public:
  // The warning's text once, at the kSlowTicksTold-th slow tick; else empty.
  std::string note(double cpu_seconds, const ThinkPace& pace);

 private:
  uint32_t slow_ = 0;
};

// The frame of a server at the stand-in host's default frame rate, for the checker.
constexpr double kDefaultFramesPerSecond = 66;

}  // namespace drz
