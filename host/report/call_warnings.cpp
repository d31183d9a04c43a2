/*
 * Turns what is known of a doubtful script call into the sentence that a warning prints. The
 * interval and affinity texts may come back empty, which tells the caller that there is nothing to
 * warn of, and each has a kind function beside it that sorts the same case under a short key. The
 * other texts are made without such a test, so their callers decide when they apply. Nothing is
 * kept between calls, though the wall clock and the list of online CPUs may be read while a text
 * is made.
 */
#include "host/report/call_warnings.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "host/report/cpu_sets.h"

namespace drz {

namespace {

// A number as a script would write it, to 14 digits.
std::string number_text(double value) {
  // The longest finite result, such as -1.2345678901234e-308, has 21 characters, so it fits with
  // its terminating zero.
  char text[32];
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

// interval_kind writes the enumerator's number into the kind, so the values must stay distinct for
// two cases at one place to be told apart.
enum class Interval { kFine, kWide, kNegative, kBelowOne, kFraction };

Interval interval_of(double given) {
  // The bounds lie one past each end of int32 because the fraction is dropped: -2147483648.5 still
  // truncates to a value that fits. NaN fails both comparisons, and the negation around them
  // brings it here.
  if (!(given > -2147483649.0 && given < 2147483648.0)) return Interval::kWide;  // NaN too
  const double whole = std::trunc(given);
  // -3.7 truncates to -3 and stops here, while -0.5 truncates to -0.0, which is not below zero,
  // and goes on to kBelowOne.
  if (whole < 0) return Interval::kNegative;
  if (given == whole) return Interval::kFine;  // 0 included: the documented "no pause"
  return whole == 0 ? Interval::kBelowOne : Interval::kFraction;
}

constexpr const char kNoPause[] =
    ": every train now ticks without a pause, each keeping a CPU busy, and a host's loop that "
    "drains a train until nothing is left may never end";

std::string cpus_text(const std::vector<int>& cpus) {
  // An empty list would leave "CPUs " with nothing after it, so callers test for that first.
  return (cpus.size() == 1 ? "CPU " : "CPUs ") + cpu_list_text(cpus);
}

// Within a day of now: a seed that os.time() gave, most likely.
bool looks_like_time(double seed) {
  const double now = static_cast<double>(std::time(nullptr));
  return std::fabs(seed - now) < 86400;
}

}  // namespace

std::string describe_interval(double given) {
  const std::string call = "SetFPSSimulation(" + number_text(given) + ")";
  switch (interval_of(given)) {
    case Interval::kFine:
      return std::string();
    case Interval::kWide:
      return call + ": the pause does not fit 32 bits and becomes -2147483648, which acts as 0" +
             kNoPause;
    case Interval::kNegative:
      return call + ": a negative pause acts as 0" + kNoPause;
    case Interval::kBelowOne:
      // For 0.033 the text ends by offering SetFPSSimulation(33), the value taken as seconds and
      // turned into milliseconds. A value such as -0.5 also comes here but gets no offer.
      return call +
             " sets a pause of 0 ms: it takes the pause after each Think in whole milliseconds, "
             "not seconds or frames per second, and drops the fraction" +
             kNoPause +
             (given > 0 ? " (a pause of " + number_text(given) + " s is SetFPSSimulation(" +
                              number_text(std::round(given * 1000)) + "))"
                        : std::string());
    case Interval::kFraction:
      // Left to the return after the switch: 16.7 is told of as a pause of 16 ms.
      break;
  }
  return call + " sets a pause of " + number_text(std::trunc(given)) +
         " ms: it takes whole milliseconds and drops the fraction (round the value first)";
}

std::string interval_kind(double given) {
  return "SetFPSSimulation " + std::to_string(static_cast<int>(interval_of(given)));
}

std::string describe_affinity(double given, uint32_t mask, bool applied,
                              const std::vector<int>& now, const std::vector<int>& start) {
  const std::string call = "SetAffinityMask(" + number_text(given) + ")";
  if (!applied) {
    // Mask 0 selects nothing, so the parenthesis is left out. Mask 256 on a machine with CPUs 0-3
    // gives "it selects CPU 8; the machine has CPUs 0-3 online".
    const std::vector<int> selected = mask_cpus(mask);
    const std::string online = online_cpus_text();
    return call + " selects no CPU that this thread may run on" +
           (selected.empty()
                ? std::string()
                : " (it selects " + cpus_text(selected) +
                      (online.empty() ? std::string()
                                      : "; the machine has CPUs " + online + " online") +
                      ")") +
           ": nothing changes, and the thread keeps the CPUs it had";
  }
  // An empty list means that the CPUs could not be read, and there is then nothing to compare.
  // With a start of 0-1, a thread now on 0-3 gets the text, and one now on CPU 1 alone does not.
  if (start.empty() || now.empty() || cpus_outside(now, start).empty()) return std::string();
  return call + " lets this thread run on " + cpus_text(now) + ", past the " + cpus_text(start) +
         " that the program started with (from taskset, say, or a service's CPUAffinity=): "
         "those do not bound a mask, only a cpuset does; to set a thread's mask back, give the "
         "mask it had, read before the first SetAffinityMask, not -1";
}

std::string affinity_kind(bool applied) {
  return applied ? "SetAffinityMask wide" : "SetAffinityMask none";
}

std::string describe_send_with_id(double id, const char* type) {
  // NaN stands for a value that is not a number, and the type's name is then shown in its place. A
  // script that passes NaN itself takes the same path.
  const bool number = !std::isnan(id);
  return "SendMessage(m, " + (number ? number_text(id) : std::string("...")) +
         "): a train's SendMessage takes only the message and ignores " +
         (number ? "the id " + number_text(id) : "the " + std::string(type) + " after it") +
         ": the message goes to the host, as every train's does (trains talk only to the host, "
         "which passes on to a train what it is to get)";
}

std::string describe_os_clock() {
  return "os.clock() is the CPU time of the whole server process, of all its threads, not this "
         "train's: for the time since the worker started use SysTime(), or Think's second "
         "argument";
}

// The extern declaration in the header gives this array external linkage; a const at namespace
// scope would otherwise be private to this file.
const char kOsExitText[] =
    "this ends the whole server process, not only the train (the host ends a train with "
    "DeinitializeTrain)";

std::string describe_unseeded_random(const std::string& other) {
  return "math.random draws without math.randomseed" +
         (other.empty() ? std::string() : ", as " + other + " does") +
         ": every train's state starts from the same seed, so trains that run this draw the same "
         "numbers; seed each train once, e.g. math.randomseed(TRAIN_ID)";
}

std::string describe_same_seed(double seed, int32_t id, int32_t other) {
  // The remark on os.time() depends on the seed being near the present time, so a fixed seed such
  // as 42 gets only the advice.
  return "math.randomseed(" + number_text(seed) + ") gives train " + std::to_string(id) +
         " the seed of train " + std::to_string(other) + ": both draw the same numbers" +
         (looks_like_time(seed) ? " (os.time() is the same for trains started within a second)"
                                : std::string()) +
         "; seed each train apart, e.g. math.randomseed(TRAIN_ID)";
}

std::string describe_no_time(const std::string& parameter) {
  return "Think's first argument, " + parameter +
         ", is 0 on every tick: the host has never called UpdateThink; publish the host's time "
         "with Drezinator.UpdateThink in its frame (told once)";
}

}  // namespace drz
