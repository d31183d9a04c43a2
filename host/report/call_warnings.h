// The texts of the tools' warnings of calls that do nothing, or not what was meant, after
// "warning: ", and the kinds that tell them apart at one place: a scheduling call given what it
// does not take, a train's send given an id, and what a train's standard library does to the
// whole process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drz {

// SetFPSSimulation of the number given: empty when it is a whole number of milliseconds from 0
// up, else what it became and why that is not what was meant.
std::string describe_interval(double given);
std::string interval_kind(double given);

// SetAffinityMask of the number given, read as `mask`: empty when the system took it and the
// thread may now run only on CPUs the program started with (`start`); else that nothing
// changed, or the CPUs the thread has now (`now`) past those.
std::string describe_affinity(double given, uint32_t mask, bool applied,
                              const std::vector<int>& now, const std::vector<int>& start);
std::string affinity_kind(bool applied);

// A train's SendMessage given a value after the message: a number as `id`, else of the Lua type
// named (`id` is then NaN).
std::string describe_send_with_id(double id, const char* type);

// os.clock in a train.
std::string describe_os_clock();

// os.exit in a train, as the line that tells of it ends.
extern const char kOsExitText[];

// math.random drawn in a train that never called math.randomseed; `other` names the train that
// did the same, empty for the checker's one train.
std::string describe_unseeded_random(const std::string& other);

// math.randomseed(seed) in train `id` with the seed that train `other` had.
std::string describe_same_seed(double seed, int32_t id, int32_t other);

// Trains that tick while the host has never called UpdateThink, whose Think names its first
// parameter `parameter`.
std::string describe_no_time(const std::string& parameter);

}  // namespace drz
