// Two threads and a plain int, for the ThreadSanitizer build. "race": one thread writes the int
// and the other reads it with nothing ordering the two, while each thread uses a channel of its
// own; the sanitizer must report the race, since those channels join nobody. "ordered": the
// write reaches the reader only through a message on one channel, whose ends it orders; the
// sanitizer must stay silent.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "messaging/channel.h"

namespace {

int planted_race_value;  // plain on purpose: the accesses under test

// Orders the threads in time only: relaxed accesses make no happens-before edge.
std::atomic<bool> written{false};

// Sends one block through a new channel and takes it out again, on the calling thread.
bool use_own_channel() {
  auto ends = drz::make_channel();
  if (!ends || !ends->sender.send(drz::ByteBlock::allocate(8))) return false;
  drz::ByteBlock out;
  return ends->receiver.try_receive(out) == drz::ReceiveStatus::Received;
}

int run_race() {
  bool writer_ok = false;
  std::thread writer([&writer_ok] {
    planted_race_value = 1;
    writer_ok = use_own_channel();
    written.store(true, std::memory_order_relaxed);  // pairs: relaxed load below, no edge
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  const bool reader_ok = use_own_channel();
  const int seen = planted_race_value;
  writer.join();
  std::printf("race: read %d\n", seen);
  return writer_ok && reader_ok ? 0 : 1;
}

int run_ordered() {
  auto ends = drz::make_channel();
  if (!ends) return 1;
  bool sent = false;
  std::thread writer([&sent, sender = std::move(ends->sender)]() mutable {
    planted_race_value = 2;
    sent = sender.send(drz::ByteBlock::allocate(8));
  });
  drz::ByteBlock out;
  while (ends->receiver.try_receive(out) != drz::ReceiveStatus::Received) {
    std::this_thread::yield();
  }
  const int seen = planted_race_value;  // ordered by the message
  writer.join();
  std::printf("ordered: read %d\n", seen);
  return sent && seen == 2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "race") == 0) return run_race();
  if (argc == 2 && std::strcmp(argv[1], "ordered") == 0) return run_ordered();
  std::fprintf(stderr, "usage: %s race|ordered\n", argv[0]);
  return 2;
}
