// drezinator-host --dev: the host script runs against the module's own code, linked into this
// program, with the hooks set that the shipped module never sets, and what goes wrong in a
// train or with a message is reported on stderr, one line each: a failed load, an error of the
// top-level run, errors of Think (repeats folded), a Think past the think limit, refused and
// emptied-message accesses once per place, a require found only through ./, a Think slower than
// the tick interval or a frame, a table of every train at the end and, with --profile, where each
// train's Think spent its time.
#pragma once

#include <cstddef>
#include <string>

struct lua_State;

namespace drz {

// The development mode's part of drezinator-host --help.
extern const char kDevHelpText[];

// With --profile: makes the folder and readies the trains' sampling; before begin_dev_report and
// before any thread starts. False, having said why, when either cannot be done.
bool begin_dev_profile(const char* folder);

// The frame rate of the frame loop, which a slow Think is held against; before begin_dev_report.
void set_dev_frame_rate(double fps);

// Sets the hooks and starts the think limit's watchdog, the trains' JIT compiler to be turned
// off with `no_jit`; before the module table is made and any train starts. False when the
// watchdog's thread cannot be had.
bool begin_dev_report(double think_limit, bool no_jit);

// What the server's gmod13_open does, with the linked code: makes the table Drezinator.
int open_linked_module(lua_State* L);

// gmod13_close of the linked module: it stops nothing.
int close_linked_module(lua_State* L);

// The hints under an error of the host script.
std::string dev_host_error_hints(const char* text, size_t length);

// After each frame: tells of the trains' queues that keep growing.
void dev_after_frame();

// Ends every run of repeated errors and prints the table of the trains; once the host script
// and its frames are done.
void end_dev_report();

}  // namespace drz
