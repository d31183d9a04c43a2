// The trains of drezinator-host --dev: a record for each worker that starts, which the worker's
// thread fills through the development mode's hooks, the host's thread completes with the
// host's side of the train's channels, and the table at the end shows. Records are never freed: a
// train's thread may outlive the program's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/dev/train_memory.h"
#include "host/report/error_fold.h"
#include "host/report/hints.h"
#include "host/report/source_map.h"
#include "host/report/think_limit_lua.h"
#include "host/report/think_pace.h"
#include "scheduling/monotonic.h"

namespace drz {

class MessageReceiver;
class MessageSender;
struct ProfiledTrain;

// Messages waiting in one queue of a train at which the queue is first told to grow; it is told
// again each time the count doubles.
constexpr uint32_t kGrowingQueue = 10000;

// One worker's run.
struct TrainRecord {
  int32_t id = 0;
  size_t order = 0;
  ThinkWatch watch;
  MonotonicInstant tick_start{};  // the worker's thread only
  MonotonicInstant started_at{};  // the worker's thread only, from its start
  bool unseeded_noted = false;    // the worker's thread only: its unseeded draws are noted
  bool time_looked_at = false;    // the worker's thread only: Think's time parameter looked at
  // The end the worker receives on, in its state's holder: the worker's thread only, while the
  // state is open; null when not known.
  const MessageReceiver* from_host = nullptr;
  // Of the train's source: the names of its lines and what it begins lines with. The worker's
  // thread sets them before the script loads; then they are only read, by any thread.
  SourceMap sources;
  StrayStarts strays;
  std::mutex mutex;
  // The rest is guarded by mutex.
  uint64_t errors = 0;
  std::vector<double> think_seconds;
  ErrorFold fold;
  bool missing_think_shown = false;
  const char* state = "running";
  bool deinitialized = false;
  bool closed = false;  // the table is made: nothing more is reported
  bool worker_counts = false;
  uint32_t received_by_train = 0;
  bool host_counts = false;
  uint32_t sent_to_train = 0;
  uint32_t sent_by_train = 0;
  uint32_t received_by_host = 0;
  uint32_t next_growing_for = kGrowingQueue;   // waiting for the train, to be told at
  uint32_t next_growing_from = kGrowingQueue;  // waiting for the host
  // The train's profile (null without --profile), the CPU time at its tick's start and its slow
  // Think calls: the worker's thread only.
  ProfiledTrain* profile = nullptr;
  int64_t tick_cpu_start = 0;
  SlowThinks slow_thinks;
  TrainMemory memory;
  uint64_t unread_by_train = 0;  // received messages collected without a read
  uint64_t unread_by_host = 0;
};

// A new record, kept for the table, or null when there is no memory for it; any thread.
TrainRecord* add_train_record(int32_t id) noexcept;

// The host's thread, at DeinitializeTrain, once the train has left the registry: the host's counts
// of the newest record of the train, from the host's ends, and the record marked deinitialized;
// returns that record, or null.
TrainRecord* deinitialize_train_record(int32_t id, const MessageSender& to_worker,
                                       const MessageReceiver& from_worker);

// A message that the train received, or the host received from train `id` (its newest record),
// collected without a read; any thread.
void count_unread_by_train(TrainRecord* record);
void count_unread_by_host(int32_t id);

// Ends the runs of repeated errors of every record and closes them to further reports; returns
// the lines that sum up the runs ended.
std::vector<std::string> close_train_records();

// The host's thread: the lines for each queue of a registered train whose waiting messages have
// reached the count to be told at.
std::vector<std::string> growing_queue_lines();

// Prints the table of every record to stderr, with the host's counts of trains still
// registered; the host's thread.
void print_train_table();

}  // namespace drz
