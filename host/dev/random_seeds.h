// The seeds that the trains' math.random draws from, in the development mode, to tell trains
// that draw the same numbers: two that never seeded (every state starts alike), or two seeded
// with the same value (os.time() in trains started within a second). Only trains still running
// are compared: a train started again under its id may well seed as it did before. Any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace drz {

// Train `id`, known by `train`, seeded with `seed`: the id of another running train that has
// that seed, if any.
std::optional<int32_t> note_seed(const void* train, int32_t id, double seed);

// Train `id` drew without seeding: the id of another running train that did, if any.
std::optional<int32_t> note_unseeded(const void* train, int32_t id);

// The train has ended or was deinitialized: it is no longer compared.
void forget_seeds(const void* train);

}  // namespace drz
