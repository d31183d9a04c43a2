#!/usr/bin/env bash
# Builds the libFuzzer harnesses with Debian's clang 16, 64-bit, under AddressSanitizer and
# UndefinedBehaviorSanitizer, into build/fuzz/. They link the plain C++ core sources directly,
# without the cache of freed byte blocks, since the channel harness counts the allocator's blocks.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${CXX:-clang++-16}
out=build/fuzz
mkdir -p "$out"
flags=(-std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -DDRZ_NO_BLOCK_CACHE -I. -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)
core=(messaging/byte_block.cpp messaging/channel.cpp messaging/codec.cpp messaging/sent_counters.cpp
      common/tool_hooks.cpp)
for harness in codec channel; do
  echo "building $out/${harness}_fuzz"
  "$cxx" "${flags[@]}" "fuzz/${harness}_fuzz.cpp" "${core[@]}" -pthread -o "$out/${harness}_fuzz"
done
