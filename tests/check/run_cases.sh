#!/usr/bin/env bash
# drezinator-host --check on the scripts beside this file, and --dev on the host scripts of
# dev/, as a table of cases below. A case starts with "case NAME STATUS [VAR=VALUE...]
# ARGUMENTS..." (run from tests/, so that scripts are named check/... and dev/..., with the
# variables added to the environment; CPUS=LIST runs the program under taskset -c LIST instead)
# and lists what it must print:
#   out=TEXT / err=TEXT      a line of stdout / stderr is exactly TEXT
#   out*N=TEXT / err*N=TEXT  exactly N lines are TEXT
#   out*N~ERE / err*N~ERE    exactly N lines match the extended regular expression
#   out~ERE / err~ERE        a line matches the extended regular expression
#   out!ERE / err!ERE        no line matches it
# Lines starting with # are comments.
# @WORK@ stands for a scratch directory that holds made-up files.
set -uo pipefail
host=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")/.." || exit 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '\033LJ\002' >"$work/binary.lua"  # the start of a precompiled chunk
# Parts that a host joins in front of a train's file, and trains' files that begin with what Lua
# skips only at the start of the whole source.
printf 'local KMH = 3.6' >"$work/units.lua"  # without a line break at its end
printf '#!/usr/bin/env luajit\nfunction Think() end\n' >"$work/shebang_train.lua"
printf '\357\273\277-- saved with a byte order mark\nfunction Think() end\n' >"$work/bom_train.lua"
printf 'local function helper()\n  local one = 1\n' >"$work/open.lua"
printf 'local function spin()\n  while true do end\nend\n' >"$work/spin.lua"
printf 'function Think() spin() end\n' >"$work/spin_train.lua"
printf 'local A = 1\r\nlocal B = 2\r\n' >"$work/crlf.lua"  # saved with DOS line ends
printf '\357\273\277print("loaded")\nfunction Think() end\n' >"$work/bom_name_train.lua"
printf 'function Think() end\n  #t\n' >"$work/hash_in_code.lua"  # a '#' that no line begins with
seq 1 40 | sed 's/^/-- shared line /' >"$work/forty.lua"  # longer than any train's file here
# The line of the host script's own mistake, a read of a message it has sent.
host_line=$(grep -n 'ReadUInt32() == nil' dev/mistakes_host.lua | cut -d: -f1)

cases() {
  cat <<'TABLE'
case syntax-error 1 --check check/syntax_error.lua
err=drezinator-host: check/syntax_error.lua does not load:
err=check/syntax_error.lua:4: unexpected symbol near 'end'
out=ticks run: 0 of 10
out=Think took: no calls
out=errors: 1

case top-level-error 1 --check check/top_error.lua --ticks 3
err=drezinator-host: error at the top level of check/top_error.lua:
err=check/top_error.lua:4: no track named north
err~^[[:space:]]check/top_error.lua:4: in function 'track_number'$
err~^[[:space:]]check/top_error.lua:6: in main chunk$
out=ticks run: 0 of 3
out=errors: 1

case binary-chunk 1 --check @WORK@/binary.lua
err=drezinator-host: @WORK@/binary.lua does not load:
err=attempt to load chunk with wrong mode
err*1=hint: this is a precompiled chunk (string.dump, luajit -b): a worker loads only a script's text
out=ticks run: 0 of 10

case think-error-on-tick-3 1 --check check/think_error.lua --ticks 5
err*1=drezinator-host: error in Think, tick 3 of 5:
err*1=check/think_error.lua:8: attempt to index local 'brake' (a nil value)
err~^[[:space:]]check/think_error.lua:8: in function <check/think_error.lua:3>$
err![[]C[]]
out=think 1
out=think 2
out=think 3
out=think 4
out=think 5
out=ticks run: 5 of 5
out~^Think took: median [0-9]+[.][0-9]{3} ms, longest [0-9]+[.][0-9]{3} ms$
out=errors: 1

case missing-think 1 --check check/no_think.lua
err=drezinator-host: check/no_think.lua sets no global Think: a worker would fail on every tick
out=ticks run: 0 of 10
out=errors: 1

case good 0 --check check/good.lua --ticks 5 --id 42 --time 1.5
err!.
out=ticks run: 5 of 5
out~^Think took: median [0-9]+[.][0-9]{3} ms, longest [0-9]+[.][0-9]{3} ms$
out=messages sent: 7, sizes 0 to 20 bytes, 70 bytes in all
out=  1 (top level): 20 bytes: 64 72 65 7a 69 6e 61 74 6f 72 20 67 72 65 65 74 ...
out=  2 (tick 1): 10 bytes: 2a 00 00 00 00 00 c0 3f 01 00
out=  3 (tick 2): 10 bytes: 2a 00 00 00 00 00 c0 3f 02 00
out=  4 (tick 2): 0 bytes
out=  7 (tick 5): 10 bytes: 2a 00 00 00 00 00 c0 3f 05 00
out=errors: 0
out=warnings: 0

case good-many-messages 0 --check check/good.lua --ticks 25 --id -7 --interval 1
out=ticks run: 25 of 25
out=messages sent: 27, sizes 0 to 20 bytes, 270 bytes in all
out=  20 (tick 18): 10 bytes: f9 ff ff ff 00 00 00 00 12 00
out!^  21
out=  and 7 more

case refused-typed-access 0 --check check/refused.lua
err*1=check/refused.lua:4: warning: WriteUInt16 refused: position 4 + 2 bytes needs a message of at least 7 bytes, this one has 6
err*1=check/refused.lua:6: warning: WriteUInt8 refused: the message was sent and holds no bytes
err*1=check/refused.lua:10: warning: ReadUInt8 refused: position 0 + 1 byte needs a message of at least 2 bytes, this one has 1
out=  1 (top level): 6 bytes: 00 00 c0 3f 00 00
out=ticks run: 10 of 10
out=errors: 0
out=warnings: 12 (at 3 places, each shown once)

case inexact-writes 0 --check check/clamps.lua --ticks 3
err*1=check/clamps.lua:5: warning: WriteUInt8(-1) stores 0: a UInt8 holds the whole numbers 0 to 255, and a value below is clamped
err*1=check/clamps.lua:6: warning: WriteUInt16(12.7) stores 12: integer writes drop the fraction (round the value first, or write a Float)
err*2~warning
out=errors: 0
out=warnings: 6 (at 2 places, each shown once)

case feed-round-trip 0 --check check/echo.lua --ticks 3 --feed check/echo_feed.lua
err!.
out=feed: tick 1 echoed 7
out=feed: tick 1 echoed 1000
out=feed: train has echoed 2
out=feed: tick 3 echoed 3000
out=feed: train has echoed 4
out=messages sent: 7, sizes 2 to 5 bytes, 26 bytes in all
out=  1 (tick 1): 5 bytes: 07 00 00 00 00
out=  6 (tick 3): 5 bytes: b8 0b 00 00 00
out=errors: 0

case feed-error 1 --check check/echo.lua --ticks 1 --feed check/wrong_feed.lua
err=drezinator-host: error in the feed's AfterTick, tick 1 of 1:
err=check/wrong_feed.lua:10: expected 2, got 1
out=ticks run: 1 of 1
out=errors: 1

case think-past-the-limit 1 --check check/endless.lua --think-limit 0.3
err*1=drezinator-host: Think has not returned after 0.3 s, tick 2 of 10, at check/endless.lua:7
out=ticks run: 1 of 10
out=errors: 1

# The same loop compiled: the hook is not called in compiled code, so the line is unknown. The
# leak checker cannot see what a train stuck in compiled code at the exit still refers to (the
# shipped module shows the same), so it is off for this case.
case think-past-the-limit-compiled 1 ASAN_OPTIONS=detect_leaks=0 --check check/endless_compiled.lua --think-limit 0.3
err*1=drezinator-host: Think has not returned after 0.3 s, tick 2 of 10, at a line the interpreter cannot tell (JIT-compiled code or a C function; --no-jit gives the line)
out=ticks run: 1 of 10
out=errors: 1

# With the compiler off the same loop is interpreted, and its line is told.
case think-past-the-limit-no-jit 1 --check check/endless_compiled.lua --think-limit 0.3 --no-jit
err*1=drezinator-host: Think has not returned after 0.3 s, tick 2 of 10, at check/endless_compiled.lua:5
out=ticks run: 1 of 10
out=errors: 1

# --no-jit leaves a script that ends as it is.
case good-no-jit 0 --check check/good.lua --ticks 5 --no-jit
err!.
out=ticks run: 5 of 5
out=errors: 0

case repeated-errors-folded 1 --check check/fails_from_50.lua --ticks 2000
err*1=drezinator-host: error in Think, tick 50 of 2000:
err*1=check/fails_from_50.lua:5: points jammed
err*1=drezinator-host: the same error on 1,950 ticks, 51 to 2,000
out=ticks run: 2000 of 2000
out=errors: 1951

case emptied-message-methods 0 --check check/emptied.lua --ticks 3
err*1=check/emptied.lua:5: warning: WriteData on a message that was sent and holds no bytes
err*1=check/emptied.lua:6: warning: Seek on a message that was sent and holds no bytes
err*1=check/emptied.lua:7: warning: ReadData on a message that was sent and holds no bytes
err*1=check/emptied.lua:8: warning: Tell on a message that was sent and holds no bytes
out=warnings: 12 (at 4 places, each shown once)

case require-through-current-directory 0 --check check/requires.lua --ticks 1
err*1=check/requires.lua:2: warning: require("check.helper") finds ./check/helper.lua only through a relative entry of package.path: a server's current directory is its own, and the train fails there
out=warnings: 1 (at 1 place, each shown once)

# Shared code in front of the train's file (--prepend): every line is named by its file.
case prepend-shared-code 1 --check check/joined_train.lua --prepend check/shared/brakes.lua --ticks 3
err*1=check/shared/brakes.lua:8: warning: WriteUInt16 refused: position 0 + 2 bytes needs a message of at least 3 bytes, this one has 2
err*1=drezinator-host: error in Think, tick 2 of 3:
err*1=check/shared/brakes.lua:4: attempt to index local 'brake' (a nil value)
err*1~^[[:space:]]check/shared/brakes.lua:4: in function 'force'$
err*1~^[[:space:]]check/joined_train.lua:7: in function <check/joined_train.lua:4>$
err!sv_drezinator|hint
out=errors: 1
out=warnings: 3 (at 1 place, each shown once)

# Two files in front, the first without a line break at its end: the train's lines count from 1,
# and its '#' line, which Lua skips only at the start of the whole source, is told.
case prepend-two-files 1 --check @WORK@/shebang_train.lua --prepend @WORK@/units.lua --prepend check/shared/brakes.lua
err=drezinator-host: @WORK@/shebang_train.lua does not load:
err=@WORK@/shebang_train.lua:1: unexpected symbol near '#'
err*1=hint: @WORK@/shebang_train.lua:1 is a '#' line, which Lua skips only as the first line of the whole source, and here other text comes before it: remove the line, or make it a comment (--)
case shebang-alone 0 --check @WORK@/shebang_train.lua
err!.

case prepend-byte-order-mark 1 --check @WORK@/bom_train.lua --prepend @WORK@/units.lua
err=@WORK@/bom_train.lua:2: '=' expected near 'function'
err*1=hint: @WORK@/bom_train.lua:1 begins with a UTF-8 byte order mark, which Lua skips only at the start of the whole source, and here other text comes before it: the mark is then read as a name, or as the start of the next one; save the file without it
case byte-order-mark-alone 0 --check @WORK@/bom_train.lua
err!.
# Read as the start of a name: the global that is called is not print but the mark and print.
case prepend-byte-order-mark-name 1 --check @WORK@/bom_name_train.lua --prepend @WORK@/units.lua
err~^@WORK@/bom_name_train.lua:1: attempt to call global '.+print' [(]a nil value[)]$
err*1~^hint: @WORK@/bom_name_train.lua:1 begins with a UTF-8 byte order mark
# The same compile error at a '#' that does not begin its line: no hint.
case hash-in-code 1 --check @WORK@/hash_in_code.lua
err=@WORK@/hash_in_code.lua:2: unexpected symbol near '#'
err!hint

# A block left open in one part is told at the other's end, with the file it was opened in.
case prepend-open-block 1 --check @WORK@/spin_train.lua --prepend @WORK@/open.lua
err=@WORK@/spin_train.lua:2: 'end' expected (to close 'function' at @WORK@/open.lua:1) near '<eof>'

# A part with DOS line ends ("\r\n" is one line break, as Lua counts them).
case prepend-dos-line-ends 1 --check check/think_error.lua --prepend @WORK@/crlf.lua --ticks 3
err*1=check/think_error.lua:8: attempt to index local 'brake' (a nil value)

case prepend-think-past-the-limit 1 --check @WORK@/spin_train.lua --prepend @WORK@/spin.lua --think-limit 0.3 --no-jit
err*1=drezinator-host: Think has not returned after 0.3 s, tick 1 of 10, at @WORK@/spin.lua:2

# A profile and the warning of a slow Think name the train's lines as its file has them (no
# line of any of those files is numbered 40 or more), in the checker and in the development mode.
# The profiles' lines are looked for in trains that call into the C library as they wait, where
# ThreadSanitizer lets the sampling signal in.
case prepend-profile 0 --check check/slow_think.lua --prepend @WORK@/forty.lua --id 10 --ticks 40 --profile @WORK@/prof-check
out~^ +[0-9.]+%  check/slow_think.lua:[0-9]+ in Think$
out!slow_think.lua:([4-9][0-9]|[0-9]{3,})
case prepend-slow-think 0 --check check/slow_think.lua --prepend @WORK@/forty.lua --id 40 --ticks 4
err*1~^check/slow_think.lua:6: warning: tick 3: Think took
case dev-profile-parts 0 --dev --wait-workers 60 --profile @WORK@/prof-dev dev/profile_parts_host.lua
err*1~^drezinator-host: train 2, tick [0-9]+: trains/slow.lua:2: warning: Think took
err~^ +[0-9.]+%  trains/slow.lua:[0-9]+ in Think$
err!sv_drezinator_v3

case missing-prepend 2 --check check/good.lua --prepend check/missing.lua
err=drezinator-host: cannot read check/missing.lua: No such file or directory

# Errors whose text does not name the mistake, with a hint each; the same error without the
# cause (format given nothing by a function, not by a refused read) gets none.
case table-error-object 1 --check check/table_error.lua --ticks 1
err=(error object is a table value: {"points jammed", code = 3})
err*1=hint: error() was given a table, which has no text of its own: its fields are shown; raise a string, which also gets the line it was raised at, or give such tables a __tostring metamethod
case yield-in-think 1 --check check/yield_in_think.lua --ticks 2
err*1=check/yield_in_think.lua:7: attempt to yield across C-call boundary
err*1~^hint: a train's Think, like its top level, is a plain call and not a coroutine, so a yield in it has nowhere to go
out=errors: 2
case no-value-after-refused-read 1 --check check/no_value.lua --ticks 3
err*1=check/no_value.lua:8: warning: ReadUInt16 refused: position 0 + 2 bytes needs a message of at least 3 bytes, this one has 2
err*1=check/no_value.lua:8: bad argument #1 to 'tostring' (value expected)
err*1=hint: a refused read returns no value at all, not even nil, so 'tostring' got none (see the warning at this line): read into a local first, local v = m:ReadUInt16(), and test v, which is nil then
err*1~^check/no_value[.]lua:9: bad argument #2 to 'format' [(](value expected|no value)[)]$
err*1=check/no_value.lua:10: bad argument #1 to 'abs' (number expected, got no value)
err*1=hint: a refused read returns no value at all, not even nil, so 'abs' got none (see the warning at this line): read into a local first, local v = m:ReadUInt16(), and test v, which is nil then
err*2~^hint:

case dev-mistakes 0 --dev --think-limit 0.5 dev/mistakes_host.lua @WORK@/err dev
err*1=drezinator-host: train 1: the script does not load, the worker has ended: sv_drezinator_v3.lua:3: unexpected symbol near 'end'
err*1=drezinator-host: train 2: error in the top-level run, the worker has ended: sv_drezinator_v3.lua:2: no track named north
err*1~^  	sv_drezinator_v3.lua:2: in main chunk$
err*1=drezinator-host: train 3, tick 5: error in Think: sv_drezinator_v3.lua:5: brake failed
err*1~^  	sv_drezinator_v3.lua:5: in function <sv_drezinator_v3.lua:2>$
err*1~^drezinator-host: train 3: the same error on [0-9,]+ ticks, 6 to [0-9,]+$
err*1=drezinator-host: train 4, tick 1: no global function Think (it is nil): every tick fails (shown once)
err*1=drezinator-host: train 5, tick 1: Think has not returned after 0.5 s, at sv_drezinator_v3.lua:4
err*1=drezinator-host: train 6, tick 1: sv_drezinator_v3.lua:3: warning: WriteUInt16 refused: position 0 + 2 bytes needs a message of at least 3 bytes, this one has 2
err*1=drezinator-host: dev/mistakes_host.lua:@HOSTLINE@: warning: ReadUInt32 refused: the message was sent and holds no bytes
err*1=drezinator-host: train 8: the script does not load, the worker has ended: sv_drezinator_v3.lua:1: '=' expected near '/'
err*1=  hint: the source "trains/shunter_train.lua" looks like a file name; InitializeTrain takes the script's text: read the file and pass what it holds
err*10~^drezinator-host: 
err=drezinator-host: trains at the end: 8
err*1~^ +3 +[0-9]+ +[0-9]+ +[0-9.]+ +[0-9.]+ +0 +[0-9]+ +
err*1~^ +5 +0 +0 +- +- +0 +0 +- +0 +[0-9,]+[.][0-9] +0[.]0 +0 +0  in Think, tick 1$
err*1~^ +7 +[0-9]+ +0 +[0-9]+[.][0-9]{3} +[0-9]+[.][0-9]{3} +5 +5 +0 +0 +[0-9,]+[.][0-9] +[0-9,]+[.][0-9] +0 +0  (running|in Think, tick [0-9,]+)$

case dev-mistakes-without-dev 0 dev/mistakes_host.lua @WORK@/err quiet
err!.

# The mistakes the module lets pass: the script checks that each row's line is told once, and
# here nothing else is told of them (eleven on the host, one in a train, three hints).
case dev-silent-mistakes 0 --dev --no-jit --think-limit 0.5 dev/silent_mistakes_host.lua @WORK@/err dev
out=silent mistakes: 18 rows, each told once
err*11~^drezinator-host: dev/silent_mistakes_host.lua:[0-9]+: warning: 
err*1~^drezinator-host: train [0-9]+, tick [0-9]+: sv_drezinator_v3.lua:[0-9]+: warning: 
err*3~^  hint: 
err*1=drezinator-host: train 24, tick 1: Think has not returned after 0.5 s, at sv_drezinator_v3.lua:3

# Without --dev train 24's endless loop is compiled, and the leak checker cannot see what a train
# stuck in compiled code at the exit still refers to (as in think-past-the-limit-compiled).
case dev-silent-mistakes-without-dev 0 ASAN_OPTIONS=detect_leaks=0 dev/silent_mistakes_host.lua @WORK@/err quiet
out=silent mistakes: 18 rows, none told
err!.

# A Think longer than the tick interval or a frame, by the train's CPU time: once per train, on its
# third slow tick, at Think's definition; nothing of a train quick enough, nor of one slow on two
# ticks only.
case slow-think-frame 0 --check check/slow_think.lua --id 40 --ticks 4
err*1~^check/slow_think.lua:6: warning: tick 3: Think took [0-9.]+ ms of the train's CPU time, longer than a frame of the server, 15[.]2 ms [(]at 66 frames per second, as --dev runs by default[)], on 3 ticks so far: while Think runs
err*1~warning
out=warnings: 1 (at 1 place, each shown once)

case slow-think-interval 0 --check check/slow_think.lua --id 10 --ticks 8 --interval 5
err*1~^check/slow_think.lua:6: warning: tick [3-8]: Think took [0-9.]+ ms of the train's CPU time, longer than the tick interval of 5 ms [(]--interval[)], on 3 ticks so far: while
err*1~warning

case slow-think-quick 0 --check check/slow_think.lua --id 2 --ticks 5 --interval 5
err!.
out=warnings: 0

case slow-think-two-ticks 0 --check check/slow_think.lua --id -40 --ticks 5
err!.
out=warnings: 0

case dev-slow-think-both 0 --dev --wait-workers 60 dev/slow_think_host.lua both
err*1~^drezinator-host: train 1, tick [0-9]+: sv_drezinator_v3.lua:3: warning: Think took [0-9.]+ ms of the train's CPU time, longer than the tick interval of 10 ms [(]SetFPSSimulation[)] and than a frame of the server, 15[.]2 ms [(]at 66 frames per second, --fps[)], on 3 ticks so far: while Think runs the train reads no message
err*1~^drezinator-host: train 2, tick [0-9]+: sv_drezinator_v3.lua:3: warning: Think took
err*2~warning
err!train 3

case dev-slow-think-interval 0 --dev --wait-workers 60 dev/slow_think_host.lua interval
err*1~^drezinator-host: train 1, tick [0-9]+: sv_drezinator_v3.lua:3: warning: Think took [0-9.]+ ms of the train's CPU time, longer than the tick interval of 5 ms [(]SetFPSSimulation[)], on 3 ticks so far: while
err*1~warning

case dev-slow-think-frame 0 --dev --wait-workers 60 --fps 200 dev/slow_think_host.lua frame
err*1~^drezinator-host: train 1, tick [0-9]+: sv_drezinator_v3.lua:3: warning: Think took [0-9.]+ ms of the train's CPU time, longer than a frame of the server, 5[.]00 ms [(]at 200 frames per second, --fps[)], on 3 ticks so far: while
err*1~warning

# What trains hold: the memory each keeps through its collections, told when it keeps doubling
# (the script checks each row), and the table's columns of the three that hold 300,000 bytes of
# messages, send all they make, or drop all they receive: the Lua heap, then the messages' KiB, at
# the end of their last tick, as the program prints the table once they have stopped.
case dev-memory 0 --dev --wait-workers 60 dev/memory_host.lua @WORK@/err dev
out=memory: 6 rows, the growing ones told once
err*2~^drezinator-host: train 3[12], tick [0-9]+: its memory keeps growing: 
err*1~^ +34( +[^ ]+){8} +[0-9,]+[.][0-9] +293[.]0 +[0-9,]+ +[0-9,]+  stopped$
err*1~^ +35( +[^ ]+){8} +[0-9,]+[.][0-9] +0[.]0 +[0-9,]+ +[0-9,]+  stopped$
err*1~^ +36( +[^ ]+){8} +[0-9,]+[.][0-9] +0[.]0 +[0-9,]+ +[0-9,]+  stopped$
err*3~^drezinator-host: 

case dev-memory-without-dev 0 --wait-workers 60 dev/memory_host.lua @WORK@/err quiet
out=memory: 6 rows, none told
err!.

# Calls that do nothing, or not what was meant: the script checks that each row's line is told
# once and the quiet rows' not; here, that nothing else is told. Pinned to CPU 0, the host's
# SetAffinityMask(-1) lets its thread past the CPU it started with (on a machine of two CPUs or
# more): six lines of the host's calls, that one among them, six of the trains', and the table's.
case dev-call-mistakes 0 CPUS=0 --dev --wait-workers 60 dev/call_mistakes_host.lua @WORK@/err dev
out=calls: 17 rows, each told once, the quiet ones not
err*6~^drezinator-host: dev/call_mistakes_host.lua:[0-9]+: warning: 
err*1~^drezinator-host: dev/call_mistakes_host.lua:[0-9]+: warning: SetAffinityMask[(]-1[)] lets this thread run on CPUs [0-9,-]+, past the CPU 0 that the program started with
err*6~^drezinator-host: train [0-9]+(, tick [0-9]+)?: 
err*13~^drezinator-host: 

case dev-call-mistakes-without-dev 0 --wait-workers 60 dev/call_mistakes_host.lua @WORK@/err quiet
out=calls: 17 rows, none told
err!.

case check-calls 0 --check check/calls.lua
err*1=check/calls.lua:2: warning: os.clock() is the CPU time of the whole server process, of all its threads, not this train's: for the time since the worker started use SysTime(), or Think's second argument
err*1=check/calls.lua:6: warning: SendMessage(m, 7): a train's SendMessage takes only the message and ignores the id 7: the message goes to the host, as every train's does (trains talk only to the host, which passes on to a train what it is to get)
err*1=check/calls.lua:7: warning: SetAffinityMask(0) selects no CPU that this thread may run on: nothing changes, and the thread keeps the CPUs it had
err*1=check/calls.lua: warning: math.random draws without math.randomseed: every train's state starts from the same seed, so trains that run this draw the same numbers; seed each train once, e.g. math.randomseed(TRAIN_ID)
err*4~.
out=errors: 0
out=warnings: 22 (at 4 places, each shown once)

case check-seeded-and-timed 0 --check check/seeded.lua
err!.
out=warnings: 0

# A train that ends the process, or never gets to ticking. A top-level run past the think limit
# is told as a Think is, interpreted with its line, compiled without; the leak checker cannot see
# what a train stuck at the exit still refers to, as in think-past-the-limit-compiled.
case dev-top-level-endless 0 ASAN_OPTIONS=detect_leaks=0 --dev --think-limit 0.3 dev/top_level_host.lua @WORK@/err
err*1=drezinator-host: train 61: the top-level run has not returned after 0.3 s, at sv_drezinator_v3.lua:3: the train does not tick until it returns
err*1=drezinator-host: train 62: the top-level run has not returned after 0.3 s, at a line the interpreter cannot tell (JIT-compiled code or a C function; --no-jit gives the line): the train does not tick until it returns
err*2~^ +6[12] +0 +0 +- +- +0 +0 +- +0 +- +- +0 +0  in the top-level run$
err*1~^ +63 .*  deinitialized, ending$

case check-top-level-endless 1 --check check/top_endless.lua --think-limit 0.3
err*1=drezinator-host: the top level of check/top_endless.lua has not returned after 0.3 s, at check/top_endless.lua:5: no tick runs until it returns
out=ticks run: 0 of 10
out=errors: 1

# os.exit in a train ends the process with the status it gives, once its line is told; the
# checker gives the check up, with its summary and status 1.
case dev-os-exit 3 ASAN_OPTIONS=detect_leaks=0 --dev dev/exit_host.lua
err=drezinator-host: train 64, tick 2: sv_drezinator_v3.lua:4: os.exit(3) in a train: this ends the whole server process, not only the train (the host ends a train with DeinitializeTrain)
err!trains at the end

case check-os-exit 1 --check check/exits.lua
err*1=drezinator-host: os.exit(0) in Think, tick 3 of 10, at check/exits.lua:5: this ends the whole server process, not only the train (the host ends a train with DeinitializeTrain)
out=ticks run: 2 of 10
out=errors: 1

case dev-os-exit-marked 3 ASAN_OPTIONS=detect_leaks=0 --dev dev/exit_host.lua marked
err=drezinator-host: train 64, tick 2: trains/t64.lua:4: os.exit(3) in a train: this ends the whole server process, not only the train (the host ends a train with DeinitializeTrain)

case check-os-exit-prepended 1 --check check/exits.lua --prepend @WORK@/forty.lua
err*1~^drezinator-host: os.exit[(]0[)] in Think, tick 3 of 10, at check/exits.lua:5: 

case check-os-exit-top-level 1 --check check/exits_top.lua
err*1=drezinator-host: os.exit(true) at the top level, at check/exits_top.lua:3: this ends the whole server process, not only the train (the host ends a train with DeinitializeTrain)
out=ticks run: 0 of 10
out=errors: 1

# The protocol between a message's writer and its reader: the script checks that each row's lines
# are told once, and here that no other warning is; the trains whose messages were dropped
# unread count them in the table, those of the loops that only discard (42, 43) untold. Without --dev the host waits for the trains' threads, whose
# states the leak check would otherwise find still held at the exit.
case dev-protocol 0 --dev dev/protocol_host.lua @WORK@/err dev
out=protocol: 18 rows, 15 lines, each told once, every record gone
err*15~warning: 
err*1~^ +36( +[^ ]+){10} +[1-9][0-9]* +0  (stopped|deinitialized, ending)$
err*1~^ +37( +[^ ]+){10} +0 +[1-9][0-9,]*  (stopped|deinitialized, ending)$
err*1~^ +42( +[^ ]+){10} +0 +[1-9][0-9,]*  (stopped|deinitialized, ending)$
err*1~^ +43( +[^ ]+){10} +[1-9][0-9]* +0  (stopped|deinitialized, ending)$

case dev-protocol-without-dev 0 --wait-workers 60 dev/protocol_host.lua @WORK@/err quiet
out=protocol: 18 rows, 15 lines, none told
err!.

# The same with the checker's feed as the writer of the train's messages and the reader of the
# train's: each mismatch told once, at the reader's line with the writer's.
case protocol-feed 0 --check check/protocol.lua --ticks 3 --feed check/protocol_feed.lua
err*1=check/protocol.lua:6: warning: ReadFloat at offset 0 reads the bytes of WriteUInt32 at check/protocol_feed.lua:5: it gives 1.4012984643248e-45 where 1 was written; read them with ReadUInt32, or write a Float
err*1=check/protocol_feed.lua:12: warning: ReadUInt16 at offset 0 gives 65531 where WriteInt16 at check/protocol.lua:11 wrote -5: the two differ in signedness; read it with ReadInt16, or write a UInt16
err*1=check/protocol.lua:13: warning: SendMessage of a message that the send at check/protocol.lua:12 emptied: nothing is sent (a message goes to one receiver; make one for each send)
err*1=check/protocol_feed.lua:10: warning: a message received here was dropped without a read of it (a drain loop whose test takes a message, as in 'while RecvMessage() do', drops every other one: keep what each call returns)
err*4~warning
out~^warnings: [0-9]+ [(]at 4 places, each shown once[)]$
out=errors: 0

# The same behind prepended code: the train's places, the reader's and the writer's, by its file.
case protocol-feed-prepended 0 --check check/protocol.lua --prepend @WORK@/forty.lua --ticks 3 --feed check/protocol_feed.lua
err*1~^check/protocol.lua:6: warning: ReadFloat at offset 0 reads the bytes of WriteUInt32 at check/protocol_feed.lua:5: 
err*1~^check/protocol_feed.lua:12: warning: ReadUInt16 at offset 0 gives 65531 where WriteInt16 at check/protocol.lua:11 wrote -5: 
err*1~^check/protocol.lua:13: warning: SendMessage of a message that the send at check/protocol.lua:12 emptied: 


# Sources joined from marked parts, and errors whose text does not name the mistake: the script
# checks that each row's lines are told once; here that the parts' lines are never named by the
# whole text, that only those rows have hints, and that the good trains are told of by nothing.
case dev-sources 0 --dev --no-jit --think-limit 0.5 dev/sources_host.lua @WORK@/err dev
out=sources: 16 rows, each told once
err*6~^  hint: 
err*1~^drezinator-host: train 40: hint for its error at 
err!^drezinator-host: train (3[1-5]|4[35])[,:].*sv_drezinator_v3
err!^drezinator-host: train (38|41|44)[,:]

# Without --dev train 33's endless loop is compiled (as in think-past-the-limit-compiled).
case dev-sources-without-dev 0 ASAN_OPTIONS=detect_leaks=0 dev/sources_host.lua @WORK@/err quiet
out=sources: 16 rows, none told
err!.

case help 0 --check --help
out=Checking a train script:

case no-script 2 --check
err=drezinator-host: no train script given to --check
case missing-script 2 --check check/missing.lua
err=drezinator-host: cannot read check/missing.lua: No such file or directory
case missing-feed 2 --check check/good.lua --feed check/missing.lua
err=drezinator-host: cannot read check/missing.lua: No such file or directory
case two-scripts 2 --check check/good.lua check/echo.lua
err=drezinator-host: more than one script given: check/echo.lua
case unknown-option 2 --check check/good.lua --fps 5
err=drezinator-host: unknown option for --check: --fps
case check-not-first 2 --fps 5 --check check/good.lua
err=drezinator-host: --check comes first, before every other option
case missing-value 2 --check check/good.lua --ticks
err=drezinator-host: missing value for --ticks
case ticks-not-a-number 2 --check check/good.lua --ticks ten
err=drezinator-host: --ticks needs a whole number from 0 to 1000000, not ten
case ticks-negative 2 --check check/good.lua --ticks -1
err=drezinator-host: --ticks needs a whole number from 0 to 1000000, not -1
case ticks-too-many 2 --check check/good.lua --ticks 1000001
err=drezinator-host: --ticks needs a whole number from 0 to 1000000, not 1000001
case id-too-large 2 --check check/good.lua --id 2147483648
err=drezinator-host: --id needs a signed 32-bit whole number, not 2147483648
case id-fraction 2 --check check/good.lua --id 1.5
err=drezinator-host: --id needs a signed 32-bit whole number, not 1.5
case time-not-finite 2 --check check/good.lua --time inf
err=drezinator-host: --time needs a finite number, not inf
case think-limit-zero 2 --check check/good.lua --think-limit 0
err=drezinator-host: --think-limit needs a number of seconds above 0, not 0
case think-limit-without-dev 2 --think-limit 1 dev/mistakes_host.lua
err=drezinator-host: --think-limit needs --dev (or --check)
case no-jit-without-dev 2 --no-jit dev/mistakes_host.lua
err=drezinator-host: --no-jit needs --dev (or --check)
case profile-without-dev 2 --profile @WORK@/profile dev/mistakes_host.lua
err=drezinator-host: --profile needs --dev (or --check)
case profile-not-a-folder 2 --check check/good.lua --profile check/good.lua
err=drezinator-host: --profile: check/good.lua is not a folder
case dev-with-module 2 --dev --module x.so dev/mistakes_host.lua
err=drezinator-host: --dev runs the module's code linked into this program: no --module
case interval-negative 2 --check check/good.lua --interval -1
err=drezinator-host: --interval needs a whole number of milliseconds from 0 to 60000, not -1
TABLE
}

failures=0
name=""

fail() {
  echo "FAIL $name: $*" >&2
  failures=$((failures + 1))
}

# Checks one expectation against the captured output of the current case.
expect() {
  local line=${1//@WORK@/$work}
  line=${line//@HOSTLINE@/$host_line}
  local stream=${line:0:3} rest=${line:3} file count
  file="$work/$stream"
  case $rest in
    =*) grep -qxF -- "${rest:1}" "$file" || fail "no $stream line: ${rest:1}" ;;
    \~*) grep -qE -- "${rest:1}" "$file" || fail "no $stream line matching: ${rest:1}" ;;
    !*) if grep -qE -- "${rest:1}" "$file"; then fail "$stream has a line matching: ${rest:1}"; fi ;;
    \**)
      count=${rest:1}
      count=${count%%[=~]*}
      local text=${rest:$((1 + ${#count} + 1))}
      local got
      if [ "${rest:$((1 + ${#count})):1}" = "~" ]; then
        got=$(grep -cE -- "$text" "$file")
      else
        got=$(grep -cxF -- "$text" "$file")
      fi
      [ "$got" -eq "$count" ] || fail "$got $stream lines, not $count: $text"
      ;;
    *) fail "bad expectation: $line" ;;
  esac
}

run_case() {
  local status=$1
  shift
  local pin=() vars=()
  for v in "${local_env[@]}"; do
    if [[ $v == CPUS=* ]]; then pin=(taskset -c "${v#CPUS=}"); else vars+=("$v"); fi
  done
  env "${vars[@]}" timeout 120 "${pin[@]}" "$host" "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" -ne "$status" ]; then
    fail "exit status $got, not $status"
    sed 's/^/  | /' "$work/out" "$work/err" >&2
  fi
}

pending=()
flush() {
  [ -n "$name" ] || return 0
  local before=$failures
  for e in "${pending[@]}"; do expect "$e"; done
  if [ "$failures" -eq "$before" ]; then
    echo "ok $name"
  else
    sed 's/^/  | /' "$work/out" "$work/err" >&2
  fi
  pending=()
}

while IFS= read -r line; do
  case $line in
    '' | '#'*) ;;
    'case '*)
      flush
      read -r _ name status args <<<"${line//@WORK@/$work}"
      # shellcheck disable=SC2086  # the table's arguments are split at spaces
      set -- $args
      local_env=()
      while [ $# -gt 0 ] && [[ $1 == *=* && $1 != -* ]]; do
        local_env+=("$1")
        shift
      done
      run_case "$status" "$@"
      ;;
    *) pending+=("$line") ;;
  esac
done < <(cases)
flush

echo "$failures failures"
[ "$failures" -eq 0 ]
