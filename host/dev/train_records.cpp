/*
 * Keeps a record for each worker started and turns the records into queue warnings, closing error
 * summaries and the table on stderr. A record joins the list when it is made and is never taken
 * out, so an id used again has several, of which the last added is the current one. One mutex
 * guards the list and is held only for a look-up, a copy or an addition; each record has another
 * for its counts. The host's side of the counts is copied into the record at deinitialization or,
 * failing that, when the table is printed.
 */
#include "host/dev/train_records.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/report/numbers.h"
#include "host/report/program.h"
#include "trains/registry.h"

namespace drz {

namespace {

constexpr const char kIndent[] = "  ";

struct Records {
  std::mutex mutex;
  std::vector<TrainRecord*> all;  // guarded by mutex, in the order the workers started
};

// Made at the first record and never destroyed.
Records* records() {
  // Held by pointer so that no destructor runs at exit, when a train's thread may still use the
  // list.
  static Records* made = new Records;
  return made;
}

// The newest record of the train, or null.
TrainRecord* newest_record(int32_t id) {
  Records* r = records();
  std::lock_guard<std::mutex> guard(r->mutex);
  // Searched from the back, since the list is in starting order and the latest worker of an id
  // stands last.
  for (auto it = r->all.rbegin(); it != r->all.rend(); ++it) {
    if ((*it)->id == id) return *it;
  }
  return nullptr;
}

// Returns a copy of the pointers, so that callers can loop without the list's mutex;
// newest_record, which they call inside such loops, locks it again.
std::vector<TrainRecord*> every_record() {
  Records* r = records();
  std::lock_guard<std::mutex> guard(r->mutex);
  return r->all;
}

// The host's side of the channels, at DeinitializeTrain or the end.
void take_host_counts(TrainRecord* record, const MessageSender& to_worker,
                      const MessageReceiver& from_worker) {
  // Locks the record itself, so a caller must not already hold its mutex.
  std::lock_guard<std::mutex> guard(record->mutex);
  record->host_counts = true;
  record->sent_to_train = to_worker.sent_count();
  record->sent_by_train = from_worker.sent_count();
  record->received_by_host = from_worker.received_count();
}

std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds * 1e3);
  return text;
}

// The line for a queue of the train that holds `waiting` messages, when that reaches `*next`,
// which then doubles past it.
void tell_growing(const TrainRecord& record, uint32_t waiting, uint32_t* next, const char* what,
                  std::vector<std::string>* lines) {
  // `*next` must be above zero, or the doubling would never end. With 1,000 in it and 4,500
  // waiting, one line is told and it moves to 8,000, so the queue stays quiet until it reaches
  // that.
  if (waiting < *next) return;
  lines->push_back("train " + std::to_string(record.id) + ": " + grouped(waiting) + " " + what);
  while (*next <= waiting && *next <= UINT32_MAX / 2) *next *= 2;
}

}  // namespace

std::vector<std::string> growing_queue_lines() {
  std::vector<std::string> lines;
  for (TrainRecord* record : every_record()) {
    // The registry is asked by id, so an older record of the same id would be given the queues of
    // a later worker.
    if (newest_record(record->id) != record) continue;
    TrainRegistry::get().with_entry(record->id, [record, &lines](TrainEntry* entry) {
      if (entry == nullptr) return;
      std::lock_guard<std::mutex> guard(record->mutex);
      if (record->closed || std::strcmp(record->state, "running") != 0) return;
      tell_growing(*record, entry->from_worker.sent_count() - entry->from_worker.received_count(),
                   &record->next_growing_from,
                   "messages from the train wait for the host: its queue towards the host keeps "
                   "growing (the host's RecvMessage takes fewer than the train sends)",
                   &lines);
      if (!record->worker_counts) return;  // no tick has ended yet
      // What the train has received is taken from its record, not from the channel, hence the
      // check above that the worker has stored its counts.
      tell_growing(*record, entry->to_worker.sent_count() - record->received_by_train,
                   &record->next_growing_for,
                   "messages from the host wait for the train: its queue towards the train keeps "
                   "growing (its RecvMessage takes fewer than the host sends)",
                   &lines);
    });
  }
  return lines;
}

void print_train_table() {
  std::vector<TrainRecord*> records = every_record();
  for (TrainRecord* record : records) {
    bool counted = false;
    {
      std::lock_guard<std::mutex> guard(record->mutex);
      counted = record->host_counts;
    }
    // Trains that were never deinitialized still lack the host's counts. The record's mutex is
    // released before this, because take_host_counts locks it again. An older record of a reused
    // id is left out and shows "-" in those columns.
    if (!counted && newest_record(record->id) == record) {
      TrainRegistry::get().with_entry(record->id, [record](TrainEntry* entry) {
        if (entry != nullptr) take_host_counts(record, entry->to_worker, entry->from_worker);
      });
    }
  }
  // Sorts the copy only; the shared list must keep its starting order for newest_record. Workers
  // of the same id follow each other in the order they started.
  std::sort(records.begin(), records.end(), [](const TrainRecord* a, const TrainRecord* b) {
    return a->id != b->id ? a->id < b->id : a->order < b->order;
  });
  // Pushes out what was printed to stdout so far, so that it comes before the table when both go
  // to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: trains at the end: %zu\n", kProgram, records.size());
  if (records.empty()) return;
  int id_width = 8;  // as wide as the widest id, so that the columns stay for any id
  for (const TrainRecord* record : records) {
    // With a null buffer and size 0, snprintf writes nothing and returns the length the id needs.
    id_width = std::max(id_width, std::snprintf(nullptr, 0, "%d", static_cast<int>(record->id)));
  }
  // The two heading rows are read together, as in "waiting" over "for it". Their widths must match
  // those of the row format further down, so change all three at once.
  std::fprintf(stderr, "%s%*s %8s %7s %11s %11s %9s %9s %9s %9s %10s %10s %9s %9s  %s\n", kIndent,
               id_width, "train", "ticks", "errors", "median ms", "longest ms", "to train",
               "from it", "waiting", "waiting", "Lua heap", "messages", "unread", "unread",
               "state");
  std::fprintf(stderr, "%s%*s %8s %7s %11s %11s %9s %9s %9s %9s %10s %10s %9s %9s\n", kIndent,
               id_width, "", "", "", "", "", "", "", "for it", "from it", "KiB", "KiB", "by it",
               "by host");
  for (TrainRecord* record : records) {
    std::lock_guard<std::mutex> guard(record->mutex);
    const std::vector<double>& times = record->think_seconds;
    // A worker that has finished no Think has no times; the largest element of an empty list must
    // not be dereferenced.
    const std::string med = times.empty() ? "-" : milliseconds(median(times));
    const std::string longest =
        times.empty() ? "-" : milliseconds(*std::max_element(times.begin(), times.end()));
    const bool running = std::strcmp(record->state, "running") == 0;
    std::string to_train = "-", from_train = "-", waiting_for = "-", waiting_from = "-";
    if (record->host_counts) {
      to_train = grouped(record->sent_to_train);
      from_train = grouped(record->sent_by_train);
      // Shown for an ended train too, since its messages can remain untaken by the host. The count
      // waiting for the train is given only while it runs and once its worker has stored counts.
      waiting_from = grouped(record->sent_by_train - record->received_by_host);
      if (running && record->worker_counts) {
        waiting_for = grouped(record->sent_to_train - record->received_by_train);
      }
    }
    std::string state = record->state;
    // The later test wins: a train that is deinitialized but still inside a Lua call shows that
    // call, which tells what its end is waiting for.
    if (running && record->deinitialized) state = "deinitialized, ending";
    if (running && record->watch.started.load(std::memory_order_acquire) != 0) {
      // Tick 0 stands for the top-level run; tick 1500 gives "in Think, tick 1,500".
      const uint64_t tick = record->watch.tick.load(std::memory_order_acquire);
      state = tick == 0 ? "in the top-level run" : "in Think, tick " + grouped(tick);
    }
    const TrainMemory& memory = record->memory;
    const std::string heap = memory.read ? kib_text(memory.now.heap) : "-";
    const std::string held = memory.read ? kib_text(memory.now.messages) : "-";
    std::fprintf(stderr, "%s%*d %8s %7s %11s %11s %9s %9s %9s %9s %10s %10s %9s %9s  %s\n", kIndent,
                 id_width, static_cast<int>(record->id), grouped(times.size()).c_str(),
                 grouped(record->errors).c_str(), med.c_str(), longest.c_str(), to_train.c_str(),
                 from_train.c_str(), waiting_for.c_str(), waiting_from.c_str(), heap.c_str(),
                 held.c_str(), grouped(record->unread_by_train).c_str(),
                 grouped(record->unread_by_host).c_str(), state.c_str());
  }
}

// Returns null when memory runs out, without throwing, so callers must be ready for a train that
// has no record.
TrainRecord* add_train_record(int32_t id) noexcept {
  auto* record = new (std::nothrow) TrainRecord;
  if (record == nullptr) return nullptr;
  record->id = id;
  record->watch.owner = record;
  try {
    Records* r = records();
    std::lock_guard<std::mutex> guard(r->mutex);
    // Read under the same lock as the addition, so that no two records get the same number; the
    // first gets 0.
    record->order = r->all.size();
    r->all.push_back(record);
  } catch (...) {
    // A failed push_back leaves the list as it was, so nothing else points to the record yet.
    delete record;
    return nullptr;
  }
  return record;
}

TrainRecord* deinitialize_train_record(int32_t id, const MessageSender& to_worker,
                                       const MessageReceiver& from_worker) {
  TrainRecord* record = newest_record(id);
  if (record == nullptr) return nullptr;
  // Comes before the lock below, as it takes and releases the same mutex. The counts stored here
  // make print_train_table skip the registry for this record.
  take_host_counts(record, to_worker, from_worker);
  std::lock_guard<std::mutex> guard(record->mutex);
  record->deinitialized = true;
  return record;
}

void count_unread_by_train(TrainRecord* record) {
  std::lock_guard<std::mutex> guard(record->mutex);
  ++record->unread_by_train;
}

void count_unread_by_host(int32_t id) {
  // The host knows the train only by id, so the count goes to its newest worker, and is dropped
  // when there is no record.
  TrainRecord* record = newest_record(id);
  if (record == nullptr) return;
  std::lock_guard<std::mutex> guard(record->mutex);
  ++record->unread_by_host;
}

std::vector<std::string> close_train_records() {
  std::vector<std::string> lines;
  for (TrainRecord* record : every_record()) {
    std::lock_guard<std::mutex> guard(record->mutex);
    std::string summary;
    // Ends a run of repeated errors still open; the summary stays empty when there is nothing to
    // tell.
    record->fold.end_run(&summary);
    if (!summary.empty()) lines.push_back("train " + std::to_string(record->id) + ": " + summary);
    // From here on growing_queue_lines passes over this record, even if its train still runs.
    record->closed = true;
  }
  return lines;
}

}  // namespace drz
