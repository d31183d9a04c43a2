// What the script checker runs and what it finds: the settings that the command line gives and
// the report that the checking thread fills in for the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/report/hints.h"
#include "host/report/source_map.h"

namespace drz {

// Leading bytes of a sent message that the summary shows.
constexpr uint32_t kShownBytes = 16;
// Sent messages that the summary lists one by one; the rest are only counted.
constexpr uint32_t kListedMessages = 20;

struct CheckSettings {
  std::string train_path;  // as given, the name that messages use for the script
  std::string source;      // every byte of the script, behind every byte of each prepended file
  std::vector<std::string> prepend_paths;  // --prepend, in order
  SourceMap sources;                       // names each line of `source` by its file and line
  StrayStarts strays;                      // of `source`
  std::string feed_path;                   // empty: no feed
  int32_t train_id = 0;
  double time = 0;  // published as the host's time before the script starts
  uint32_t ticks = 10;
  int64_t interval = 0;    // milliseconds of pause after each tick
  double think_limit = 1;  // seconds a Think call may take before it is reported
  bool no_jit = false;     // the train's JIT compiler off
  // The folder of the profile's files; empty: no profile.
  std::string profile_folder;
};

struct SentMessage {
  uint32_t step;  // 0: the top level; n: tick n; ticks + 1: while the state closed
  uint32_t size;
  uint8_t head[kShownBytes];
};

// Written by the checking thread only, read by the caller once the run has ended.
struct CheckReport {
  uint32_t ticks_run = 0;
  uint32_t errors = 0;
  bool overran = false;  // a Think or the top level went past the limit: the check was given up
  bool exited = false;   // the script called os.exit: the check was given up
  // Counted during Think calls, also one past the limit while the summary is printed.
  std::atomic<uint64_t> warnings{0};
  std::atomic<uint32_t> warning_places{0};  // distinct script lines and kinds among the warnings
  std::vector<double> think_seconds;        // one per tick run
  uint64_t messages = 0;
  uint64_t message_bytes = 0;
  uint32_t smallest = 0;
  uint32_t largest = 0;
  std::vector<SentMessage> listed;  // the first kListedMessages sent
  // With a profile: what its samples found, for the summary.
  std::vector<std::string> profile_lines;
};

// Checks the script on a worker thread of its own and waits for it. Errors and warnings are
// printed to stderr as they happen. False when that thread cannot be started.
bool run_check_session(const CheckSettings& settings, CheckReport& report);

}  // namespace drz
