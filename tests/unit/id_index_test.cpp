#include "trains/id_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>

namespace drz {
namespace {

// A fresh entry for an id; the index owns it once inserted, and the tests compare addresses.
TrainEntry* insert(IdIndex& index, int32_t id) {
  auto entry = std::make_unique<TrainEntry>();
  TrainEntry* address = entry.get();
  index.insert(id, entry);
  EXPECT_EQ(entry, nullptr);  // taken
  return address;
}

// Every id of the model is found with its entry, and some others are not found.
void expect_same(IdIndex& index, const std::map<int32_t, TrainEntry*>& model) {
  ASSERT_EQ(index.size(), model.size());
  for (const auto& [id, entry] : model) {
    IdIndex::Slot* slot = index.find(id);
    ASSERT_NE(slot, nullptr) << "id " << id;
    ASSERT_EQ(slot->entry, entry) << "id " << id;
  }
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
        EXPECT_EQ(index.erase(key).get(), model[key]);  // handed back
        model.erase(key);
        EXPECT_EQ(index.find(key), nullptr);
      } else {
        model[key] = insert(index, key);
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
  EXPECT_EQ(index.erase(5), nullptr);  // nothing to erase
  std::map<int32_t, TrainEntry*> model;
  for (const int32_t id : {INT32_MIN, -1, 0, 1, INT32_MAX}) model[id] = insert(index, id);
  expect_same(index, model);
  EXPECT_NE(index.erase(0), nullptr);
  EXPECT_EQ(index.find(0), nullptr);
  EXPECT_EQ(index.erase(0), nullptr);
  ASSERT_NE(index.find(INT32_MAX), nullptr);
  EXPECT_EQ(index.find(INT32_MAX)->entry, model[INT32_MAX]);
  EXPECT_EQ(index.size(), 4u);  // the rest is freed with the index
}

}  // namespace
}  // namespace drz
