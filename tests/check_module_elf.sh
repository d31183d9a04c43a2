#!/usr/bin/env bash
# The module as a server loads it: linked against lua_shared_srv.so by that name, carrying its
# own C++ runtime, exporting exactly the two entry points, and never unmapped once loaded.
set -euo pipefail
module=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

dynamic=$(readelf -d "$module")
grep -q 'NEEDED.*\[lua_shared_srv\.so\]' <<<"$dynamic" || fail "no NEEDED lua_shared_srv.so"
for lib in libluajit libstdc++ libgcc_s; do
  if grep -q "NEEDED.*\[$lib" <<<"$dynamic"; then fail "depends on $lib"; fi
done
grep -q 'FLAGS_1.*NODELETE' <<<"$dynamic" || fail "not marked NODELETE"

exported=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "gmod13_close gmod13_open " ] || fail "exports: $exported"

undefined=$(nm -D --undefined-only "$module" | awk '{print $2}')
grep -qx 'lua_pushcclosure' <<<"$undefined" || fail "does not take the Lua API from the host's library"
echo "module ok"
