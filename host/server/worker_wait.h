// Waiting at exit for the threads that the program did not start with: the trains' workers.
#pragma once

namespace drz {

// Threads of this process, from /proc/self/status; -1 when it cannot be read.
int thread_count();

// Waits until only the threads of the program's start are left: stopped workers close their
// states before the process exits, so a leak checker at exit sees all they held released.
bool wait_for_workers(int baseline, double seconds);

}  // namespace drz
