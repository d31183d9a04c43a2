#include "host/dev/random_seeds.h"

#include <mutex>
#include <vector>

namespace drz {

namespace {

struct SeedEntry {
  const void* train;
  int32_t id;
  bool unseeded;  // drew before any seed
  bool seeded;
  double seed;  // the last, when seeded
};

struct SeedBook {
  std::mutex mutex;
  std::vector<SeedEntry> entries;  // guarded by mutex, one per running train that drew or seeded
};

// Made at first use and never destroyed: trains' threads may outlive the program's end.
SeedBook& book() {
  static SeedBook* made = new SeedBook;
  return *made;
}

SeedEntry& entry_of(SeedBook& b, const void* train, int32_t id) {
  for (SeedEntry& e : b.entries) {
    if (e.train == train) return e;
  }
  b.entries.push_back(SeedEntry{train, id, false, false, 0});
  return b.entries.back();
}

}  // namespace

std::optional<int32_t> note_seed(const void* train, int32_t id, double seed) {
  SeedBook& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  SeedEntry& own = entry_of(b, train, id);
  own.seeded = true;
  own.seed = seed;
  for (const SeedEntry& e : b.entries) {
    if (e.train != train && e.seeded && e.seed == seed) return e.id;
  }
  return std::nullopt;
}

std::optional<int32_t> note_unseeded(const void* train, int32_t id) {
  SeedBook& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  entry_of(b, train, id).unseeded = true;
  for (const SeedEntry& e : b.entries) {
    if (e.train != train && e.unseeded) return e.id;
  }
  return std::nullopt;
}

void forget_seeds(const void* train) {
  SeedBook& b = book();
  std::lock_guard<std::mutex> guard(b.mutex);
  for (auto it = b.entries.begin(); it != b.entries.end(); ++it) {
    if (it->train == train) {
      b.entries.erase(it);
      return;
    }
  }
}

}  // namespace drz
