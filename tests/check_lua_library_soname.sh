#!/usr/bin/env bash
# check_lua_library_soname.sh SOURCE BUILD GENERATOR TOOLCHAIN BUILD_TYPE LIBRARY: builds the
# module in BUILD with DREZINATOR_LUA_LIBRARY=LIBRARY, a Lua library whose own soname is another
# than lua_shared_srv.so, and checks that the module still needs lua_shared_srv.so and no other
# Lua library. TOOLCHAIN may be empty.
set -euo pipefail
source=$1 build=$2 generator=$3 toolchain=$4 build_type=$5 library=$6
fail() { echo "FAIL: $*" >&2; exit 1; }

soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
given=$(soname "$library")
echo "$library: soname '$given'"
[ "$given" != lua_shared_srv.so ] || fail "$library is named lua_shared_srv.so already: it proves nothing"

options=(-G "$generator" -DCMAKE_BUILD_TYPE="$build_type" -DDREZINATOR_LUA_LIBRARY="$library")
[ -z "$toolchain" ] || options+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$source" -B "$build" "${options[@]}" >/dev/null
cmake --build "$build" --target drezinator -j 4 >/dev/null

module=$build/drezinator.so
needed=$(readelf -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "$module needs: $needed"
if [ -n "$given" ] && grep -qw -- "$given" <<<"$needed"; then fail "the module needs $given"; fi
"$(dirname "$0")/check_module_elf.sh" "$module"
[ "$(soname "$build/lua_shared_srv.so")" = lua_shared_srv.so ] ||
  fail "the build's copy is named '$(soname "$build/lua_shared_srv.so")'"
