#!/usr/bin/env bash
# The module as a server loads it: linked against lua_shared_srv.so by that name, carrying its
# own C++ runtime, exporting exactly the two entry points, and never unmapped once loaded.
set -euo pipefail
module=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

dynamic=$(readelf -d "$module")
# Whatever file it was linked against, it asks the loader for lua_shared_srv.so and otherwise
# only for parts of the C library.
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
grep -qx 'lua_shared_srv\.so' <<<"$needed" || fail "no NEEDED lua_shared_srv.so"
for lib in $needed; do
  case $lib in
    lua_shared_srv.so | libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1) ;;
    ld-linux.so.2 | ld-linux-x86-64.so.2) ;;
    *) fail "depends on $lib" ;;
  esac
done
grep -q 'FLAGS_1.*NODELETE' <<<"$dynamic" || fail "not marked NODELETE"

exported=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exported" = "gmod13_close gmod13_open " ] || fail "exports: $exported"

undefined=$(nm -D --undefined-only "$module" | awk '{print $2}')
grep -qx 'lua_pushcclosure' <<<"$undefined" || fail "does not take the Lua API from the host's library"
echo "module ok"
