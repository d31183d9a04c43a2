/*
 * Reads, compares and prints sets of CPUs as ascending lists of numbers. The order matters:
 * cpus_outside and cpu_list_text each make one forward pass and rely on it. The only state is the
 * start set, a plain pointer without a lock, so it must be set before other threads can read it.
 */
#include "host/report/cpu_sets.h"

#include <sched.h>

#include <cstdio>
#include <cstring>

namespace drz {

namespace {

// Made once, by remember_start_cpus, and never destroyed: trains' threads may still read it at
// the program's end.
const std::vector<int>* start_set = nullptr;

}  // namespace

std::vector<int> thread_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;  // pid 0: the calling thread
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> mask_cpus(uint32_t mask) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (((mask >> cpu) & 1u) != 0) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> cpus_outside(const std::vector<int>& cpus, const std::vector<int>& of) {
  std::vector<int> outside;
  // Moves only forward through `of`: {0,2,5} against {0,1,5} gives {2}.
  size_t at = 0;
  for (int cpu : cpus) {
    while (at < of.size() && of[at] < cpu) ++at;
    if (at == of.size() || of[at] != cpu) outside.push_back(cpu);
  }
  return outside;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string text;
  for (size_t i = 0; i < cpus.size();) {
    // `last` runs to the end of the unbroken run that starts at i, so {0,1,4} gives "0-1" and then
    // "4".
    size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpus[i]);
    if (last > i) text += '-' + std::to_string(cpus[last]);
    i = last + 1;
  }
  return text;
}

std::string online_cpus_text() {
  std::FILE* file = std::fopen("/sys/devices/system/cpu/online", "r");
  if (file == nullptr) return std::string();
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) return std::string();
  // Without a newline strcspn gives the index of the terminating zero, so the write changes
  // nothing.
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

void remember_start_cpus() {
  // A later call keeps the first reading, which SetAffinityMask may since have made different from
  // the thread's present CPUs.
  if (start_set == nullptr) start_set = new std::vector<int>(thread_cpus());
}

const std::vector<int>& start_cpus() {
  static const std::vector<int> none;
  return start_set != nullptr ? *start_set : none;
}

}  // namespace drz
