#!/usr/bin/env bash
# luacheck with the project's .luacheckrc: the examples and the definitions file pass, and the
# fixtures' mistakes are reported at their lines, whether a standard is chosen by the file's
# name or given with --std.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
config="$root/.luacheckrc"
cd "$root"

fail() {
  echo "check_editor: $*" >&2
  exit 1
}

if ! command -v luacheck >/dev/null; then
  echo "check_editor: skipped, luacheck is not installed (scripts/setup installs lua-check)"
  exit 77
fi

lint() { luacheck --config "$config" --no-color --formatter plain --codes "$@"; }

# Clean files: nothing reported (a syntax error would be E011 and fail here as well). The
# definitions files set the globals they describe, which luacheck would count as defined for
# every other file of the same run: they are checked apart.
out="$(lint examples bench)" || fail "examples or bench/ not clean:"$'\n'"$out"
out="$(lint editor host/editor)" || fail "the definitions not clean:"$'\n'"$out"

# Each fixture must fail with exactly the warnings listed, in this order.
expect() {
  local file="$1" expected="$2" out
  shift 2
  if out="$(lint "$@" "$file")"; then fail "$file passed, but has mistakes"; fi
  out="$(sed "s|^.*/||" <<<"$out")"
  [ "$out" = "$expected" ] || fail "$file: expected"$'\n'"$expected"$'\n'"got"$'\n'"$out"
}

train_expected="typo_train.lua:5:3: (W113) accessing undefined variable 'SendMesage'
typo_train.lua:6:3: (W121) setting read-only global variable 'TRAIN_ID'"
host_expected="version_host.lua:2:1: (W122) setting read-only field 'Version' of global 'Drezinator'
version_host.lua:3:1: (W143) accessing undefined field 'InitialiseTrain' of global 'Drezinator'"

# Standards chosen by name (*_train.lua, *_host.lua).
expect tests/editor/typo_train.lua "$train_expected"
expect tests/editor/version_host.lua "$host_expected"

# Standards given on the command line, for files no pattern matches.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp tests/editor/typo_train.lua "$scratch/typo_train.lua"
cp tests/editor/version_host.lua "$scratch/version_host.lua"
expect "$scratch/typo_train.lua" "$train_expected" --std luajit+drezinator_train
expect "$scratch/version_host.lua" "$host_expected" --std luajit+drezinator_host

# The standards are not interchangeable: a train script checked as a host script loses its
# globals, and the reverse.
out="$(lint --std luajit+drezinator_host "$scratch/typo_train.lua" || true)"
grep -q "(W113) accessing undefined variable 'CreateMessage'" <<<"$out" ||
  fail "the host standard accepts a train's CreateMessage"
out="$(lint --std luajit+drezinator_train "$scratch/version_host.lua" || true)"
grep -q "(W113) accessing undefined variable 'Drezinator'" <<<"$out" ||
  fail "the train standard accepts the host's Drezinator"
echo "check_editor: ok"
