#!/usr/bin/env bash
# Layers point down only: module/ may use trains/, which may use messaging/ and scheduling/;
# common/ is for everyone and uses none of them. Fails on an include that points up or across.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # folder -> the folders its files may include
  case $1 in
    module) echo "module trains messaging scheduling common" ;;
    trains) echo "trains messaging scheduling common" ;;
    messaging) echo "messaging common" ;;
    scheduling) echo "scheduling common" ;;
    common) echo "common" ;;
  esac
}

bad=0
for dir in module trains messaging scheduling common; do
  while IFS=: read -r file _ line; do
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$line")
    if ! grep -qw "$target" <<<"$(allowed "$dir")"; then
      echo "FAIL: $file includes from $target/: $line" >&2
      bad=1
    fi
  done < <(grep -n -H -E '#include "[^/"]+/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null || true)
done
[ $bad -eq 0 ] && echo "layers ok"
exit $bad
