// The CPUs a thread may run on, as the tools read and show them beside a SetAffinityMask call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drz {

// The CPUs the calling thread may run on, in order; empty when they cannot be read.
std::vector<int> thread_cpus();

// The CPUs whose bits are set in the mask: bit i is CPU i.
std::vector<int> mask_cpus(uint32_t mask);

// The CPUs of `cpus` that are not in `of`, both in order.
std::vector<int> cpus_outside(const std::vector<int>& cpus, const std::vector<int>& of);

// "0-1,4": runs of CPUs joined by a dash, separated by commas, as taskset -c takes them.
std::string cpu_list_text(const std::vector<int>& cpus);

// The CPUs the machine has online, as the kernel lists them ("0-14"); empty when unknown.
std::string online_cpus_text();

// Reads the calling thread's CPUs as those the program started with: once, on the main thread,
// before any other thread starts.
void remember_start_cpus();

// What remember_start_cpus read; empty before it, or when they could not be read.
const std::vector<int>& start_cpus();

}  // namespace drz
