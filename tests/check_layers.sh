#!/usr/bin/env bash
# Layers point down only: module/ may use trains/, which may use messaging/ and scheduling/;
# common/ is for everyone and uses none of them. The stand-in host's tools sit above the module:
# host/report/ is what they share, host/protocol/ follows messages from writer to reader for
# both, host/check/ drives the worker's code, host/dev/ the host functions too, host/profile/
# samples the trains for both, host/server/ loads a module as a server does and uses none of its
# code, and host/main.cpp only picks the mode. Fails on an include that points up or across.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # folder -> the folders its files may include
  case $1 in
    host) echo "host host/server host/check host/dev host/report" ;;
    host/server) echo "host/server host/report scheduling common" ;;
    host/check) echo "host/check host/profile host/protocol host/report trains messaging scheduling common" ;;
    host/dev) echo "host/dev host/profile host/protocol host/report module trains messaging scheduling common" ;;
    host/profile) echo "host/profile host/report trains messaging scheduling common" ;;
    host/protocol) echo "host/protocol host/report messaging common" ;;
    host/report) echo "host/report trains messaging scheduling common" ;;
    module) echo "module trains messaging scheduling common" ;;
    trains) echo "trains messaging scheduling common" ;;
    messaging) echo "messaging common" ;;
    scheduling) echo "scheduling common" ;;
    common) echo "common" ;;
  esac
}

bad=0
for dir in host host/server host/check host/dev host/profile host/protocol host/report module trains messaging scheduling common; do
  files=("$dir"/*.h "$dir"/*.cpp)
  [ -e "${files[0]}" ] || [ -e "${files[-1]}" ] || continue
  while IFS=: read -r file _ line; do
    # The folder of the include: its first part, and for host/ its second as well.
    target=$(sed -E 's/.*#include "(host\/[^/"]+|[^/"]+)\/.*/\1/' <<<"$line")
    if ! grep -qxF -- "$target" <<<"$(tr ' ' '\n' <<<"$(allowed "$dir")")"; then
      echo "FAIL: $file includes from $target/: $line" >&2
      bad=1
    fi
  done < <(grep -n -H -E '#include "[^/"]+/' "${files[@]}" 2>/dev/null || true)
done
[ $bad -eq 0 ] && echo "layers ok"
exit $bad
