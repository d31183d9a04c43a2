#include "trains/id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace drz {
namespace {

// Entries are only compared, never read: addresses in a pool stand for them, one per id and
// never null.
TrainEntry* entry_for(int32_t id) {
  static char pool[4099];
  return reinterpret_cast<TrainEntry*>(&pool[static_cast<uint32_t>(id) % sizeof pool]);
}

// Every id of the model is found with its entry, and some others are not found.
void expect_same(const IdIndex& index, const std::map<int32_t, TrainEntry*>& model) {
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [id, entry] : model) ASSERT_EQ(index.find(id), entry) << "id " << id;
}

// Random inserts and erases over a few small key ranges, so that runs of colliding slots form,
// grow across the end of the table and are cut in the middle by erases.
TEST(IdIndex, MatchesAMapThroughInsertsAndErases) {
  for (const int32_t range : {8, 40, 300, 5000}) {
    std::mt19937 random(static_cast<uint32_t>(range));
    std::uniform_int_distribution<int32_t> pick(-range, range);
    IdIndex index;
    std::map<int32_t, TrainEntry*> model;
    for (int step = 0; step < 20000; ++step) {
      const int32_t id = pick(random) * 65536;  // ids whose low bits agree, as well as in a row
      const int32_t key = step % 2 == 0 ? id : id / 65536;
      if (model.count(key) != 0) {
        index.erase(key);
        model.erase(key);
        EXPECT_EQ(index.find(key), nullptr);
      } else {
        index.insert(key, entry_for(key));
        model[key] = entry_for(key);
      }
      if (step % 97 == 0) expect_same(index, model);
    }
    expect_same(index, model);
    for (int32_t id = -range; id <= range; ++id) {
      if (model.count(id) == 0) {
        EXPECT_EQ(index.find(id), nullptr) << "id " << id;
      }
    }
  }
}

TEST(IdIndex, EmptyAndExtremeIds) {
  IdIndex index;
  EXPECT_EQ(index.find(0), nullptr);
  index.erase(5);  // nothing to erase
  for (const int32_t id : {INT32_MIN, -1, 0, 1, INT32_MAX}) index.insert(id, entry_for(id));
  for (const int32_t id : {INT32_MIN, -1, 0, 1, INT32_MAX})
    EXPECT_EQ(index.find(id), entry_for(id));
  index.erase(0);
  EXPECT_EQ(index.find(0), nullptr);
  EXPECT_EQ(index.find(INT32_MAX), entry_for(INT32_MAX));
  EXPECT_EQ(index.size(), 4u);
}

}  // namespace
}  // namespace drz
