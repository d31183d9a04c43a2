// Each lock that threads share is taken around fork(), so that a child, which has only the thread
// that forked, never inherits one held. One case per lock family: another thread takes the lock
// over and over while the test forks again and again, and every child must then take that lock
// itself. A child still waiting at its deadline is killed by its alarm and counted as hung.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/byte_block.h"
#include "messaging/sent_counters.h"
#include "trains/registry.h"

namespace drz {
namespace {

constexpr int kChildren = 50;
constexpr unsigned kChildDeadlineSeconds = 20;  // taking a free lock needs microseconds
constexpr auto kChurnDeadline = std::chrono::seconds(60);

// The train registry's lock: channels made and dropped under it, as a server starting and
// stopping one train does. The starter keeps nothing, so the worker's ends go at once too.
bool drop_launch(std::unique_ptr<WorkerLaunch>& launch) {
  launch.reset();
  return true;
}

void churn_registry() {
  (void)TrainRegistry::get().initialize(1, "", 0, drop_launch);
  (void)TrainRegistry::get().deinitialize(1);
}

void take_registry() { (void)TrainRegistry::get().size(); }

// The pool of sent counters' lock.
void churn_counters() { release_sent_counter(acquire_sent_counter()); }

void take_counter() { (void)acquire_sent_counter(); }

// The block cache's lists, one lock to each class: one size of each, 16 bytes to 64 KiB, found
// before any fork, so that a child allocates nothing but its blocks.
std::vector<uint32_t> class_sizes;

// Two blocks of each class are cached first: the churn holds one at most, so a child always
// finds one in the list and never calls the allocator, whose locks the sanitizers' allocators do
// not take around fork().
void warm_blocks() {
  class_sizes.clear();
  for (uint32_t size = 16; size <= 65536; size = block_capacity(size + 1)) {
    class_sizes.push_back(size);
  }
  for (uint32_t size : class_sizes) {
    ByteBlock first = ByteBlock::allocate(size);
    ByteBlock second = ByteBlock::allocate(size);
  }
}

// Nothing is written to a block, and it says so, so that its next taker clears only the link:
// the churn spends its time in the lists, not in clearing bytes.
void churn_blocks() {
  for (uint32_t size : class_sizes) {
    ByteBlock taken = ByteBlock::allocate(size);
    const uint32_t capacity = taken.capacity();
    ByteBlock untouched(taken.release(), capacity, size, 0);
  }
}

void take_blocks() {
  for (uint32_t size : class_sizes) (void)ByteBlock::allocate(size);
}

struct ForkCase {
  const char* name;
  void (*warm)();    // in the parent before the churn starts, or null
  void (*churn)();   // one round of the other thread
  void (*take)();    // in each child
  const char* skip;  // why this build has no such lock, or null
};

#if defined(__SANITIZE_THREAD__)
constexpr const char* kNoCountersPool =
    "ThreadSanitizer builds take each sent counter from the allocator: no pool, no lock";
constexpr const char* kNoBlockCache =
    "ThreadSanitizer builds take each block from the allocator: no cache, no lock";
#else
constexpr const char* kNoCountersPool = nullptr;
constexpr const char* kNoBlockCache = nullptr;
#endif

const ForkCase kForkCases[] = {
    {"TrainRegistry", nullptr, churn_registry, take_registry, nullptr},
    {"SentCounters", nullptr, churn_counters, take_counter, kNoCountersPool},
    {"BlockCache", warm_blocks, churn_blocks, take_blocks, kNoBlockCache},
};

void PrintTo(const ForkCase& c, std::ostream* os) { *os << c.name; }

class ForkWhileChurned : public ::testing::TestWithParam<ForkCase> {};

TEST_P(ForkWhileChurned, EveryChildTakesTheLock) {
  const ForkCase& c = GetParam();
  if (c.skip != nullptr) GTEST_SKIP() << c.skip;
  if (c.warm != nullptr) c.warm();

  std::atomic<bool> stop{false};    // relaxed: publishes only itself
  std::atomic<uint64_t> rounds{0};  // relaxed: publishes only itself
  std::thread churner([&c, &stop, &rounds] {
    while (!stop.load(std::memory_order_relaxed)) {
      c.churn();
      rounds.fetch_add(1, std::memory_order_relaxed);
    }
  });

  std::vector<pid_t> children;
  bool churning = true;
  for (int i = 0; i < kChildren && churning; ++i) {
    // Each fork lands in a churn that has gone on since the last one.
    const uint64_t seen = rounds.load(std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + kChurnDeadline;
    while (rounds.load(std::memory_order_relaxed) == seen) {
      if (std::chrono::steady_clock::now() > deadline) {
        churning = false;
        break;
      }
      std::this_thread::yield();
    }
    if (!churning) break;
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(kChildDeadlineSeconds);
      c.take();
      _exit(0);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  stop.store(true, std::memory_order_relaxed);
  churner.join();

  int hung = 0, failed = 0;
  for (pid_t pid : children) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ++failed;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  EXPECT_TRUE(churning) << "the other thread made no round in " << kChurnDeadline.count() << " s";
  EXPECT_EQ(children.size(), static_cast<size_t>(kChildren)) << "fork failed";
  EXPECT_EQ(hung, 0) << hung << " of " << children.size() << " children hung";
  EXPECT_EQ(failed, 0) << failed << " of " << children.size() << " children failed otherwise";
}

INSTANTIATE_TEST_SUITE_P(LockFamilies, ForkWhileChurned, ::testing::ValuesIn(kForkCases),
                         [](const ::testing::TestParamInfo<ForkCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace drz
