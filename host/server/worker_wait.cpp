/*
 * Polls the kernel's count of this process's threads until it falls to a baseline or a time limit
 * passes.
 */
#include "host/server/worker_wait.h"

#include <cstdio>
#include <ctime>

#include "host/report/clock.h"
#include "host/report/program.h"

namespace drz {

int thread_count() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int count = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // Other lines fail at the literal prefix and leave count at -1.
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(status);
  return count;
}

bool wait_for_workers(int baseline, double seconds) {
  const double start = monotonic_seconds();
  for (;;) {
    int count = thread_count();
    // An unreadable count, -1, also ends the wait here when baseline is 0 or more.
    if (count <= baseline) return true;
    const double waited = monotonic_seconds() - start;
    // Tested after the count, so even a limit of 0 seconds gets one look.
    if (waited >= seconds) {
      const int left = count - baseline;
      std::fprintf(stderr, "%s: %d worker thread%s still running after %g s\n", kProgram, left,
                   left == 1 ? "" : "s", seconds);
      return false;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace drz
