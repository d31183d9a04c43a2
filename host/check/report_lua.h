// How the script checker reports: errors of the train's and the feed's states with their
// tracebacks, and the warnings of refused typed accesses. Checking thread only, between
// begin_check_report and end_check_report.
#pragma once

#include <cstdint>
#include <lua.hpp>
#include <string>

#include "host/check/session.h"

namespace drz {

// Starts counting into the report and naming the train's chunk by the settings' path; sets the
// checker's hooks, which warn of what messages let pass. Call before the checking thread starts.
void begin_check_report(const CheckSettings& settings, CheckReport& report);

// Prints the end of a run of repeated errors; call once the checking thread has ended or been
// given up. The hooks stay: a train past its think limit may still run.
void end_check_report();

// Makes a require of the train state that only a relative entry of package.path satisfies warn.
// Allocates: under a protected call.
void watch_train_requires(lua_State* L);

// Prints what failed (the program's name before it, the tick after it when above 0) and the
// error value on top of the stack, then pops it and counts an error. A tick above 0 says that a
// C function of the checker made the failing call, whose line ends the traceback and is left out;
// an error of a tick with the message of the one before is folded into it, and shown in one line
// once the run of them ends. Hints follow the text where one applies; `in_train` for the
// train's state, whose loadstring is a worker's; `load_error` for its source's compile error.
// The train's lines are named by the settings' map of its source.
void report_error(lua_State* L, const std::string& what, uint32_t tick = 0, bool in_train = true,
                  bool load_error = false);

// A tick without an error: ends a run of repeated errors.
void report_tick_ok();

// Warns, once, of a Think that used `cpu_nanoseconds` of the thread's CPU time when that is longer
// than --interval or a server's frame.
void report_think_pace(lua_State* L, int64_t cpu_nanoseconds, uint32_t tick);

// Prints a line of the program's own about the check and counts an error.
void report_problem(const std::string& text);

// Prints a warning of the train script that has no line of its own, and counts it as a warning
// at a place of its own.
void report_script_warning(const std::string& text);

}  // namespace drz
