// drezinator-host: the stand-in game server. It makes the server's Lua state (with an allocator
// that scripts can make fail), loads the module as the server does (dlopen, then gmod13_open on
// that state), runs one script, calls the script's Frame function once per frame, and at the end
// unloads the module with gmod13_close and closes the state.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <lua.hpp>

#include "host/check/check.h"
#include "host/dev/report_lua.h"
#include "host/report/program.h"
#include "host/report/think_limit_lua.h"
#include "host/report/traceback_lua.h"
#include "host_table_lua.h"

namespace {

using drz::kExitFailed;
using drz::kExitOk;
using drz::kExitUsage;
using drz::kProgram;

// Slots at the bottom of the host state's stack, filled before the module is opened.
constexpr int kTracebackSlot = 1;  // message handler of every protected call
constexpr int kFrameNameSlot = 2;  // the string "Frame", so that finding it allocates nothing

constexpr int kAlwaysStepMul = 1000;     // with pause 0: the collector never rests
constexpr double kLargestSetting = 1e9;  // for --fps and --duration, keeping nanoseconds in range
constexpr int64_t kNanosecondsPerSecond = 1000000000;

constexpr const char kUsageText[] =
    "usage: drezinator-host [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --dev [--think-limit SECONDS] [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --check TRAIN.lua [check options]\n"
    "Try 'drezinator-host --help' for more information.\n";

constexpr const char kHelpText[] =
    "usage: drezinator-host [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --dev [--think-limit SECONDS] [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --check TRAIN.lua [check options]\n"
    "\n"
    "Stand-in for the game server: makes the server's Lua state, loads the module into it\n"
    "(dlopen, then gmod13_open), runs SCRIPT, calls its Frame function once per frame, then\n"
    "calls gmod13_close and closes the state.\n"
    "\n"
    "Options:\n"
    "  --module PATH       the module to load (default: drezinator.so beside this program);\n"
    "                      a PATH without '/' is searched for as dlopen does\n"
    "  --fps N             frames per second of the frame loop (default 66)\n"
    "  --duration SECONDS  end the frame loop after that long (default: no end)\n"
    "  --wait-workers S    at exit, wait up to S seconds until every thread the program did\n"
    "                      not start with has ended (stopped workers close their states);\n"
    "                      exit status 1 if some are still running then (each train has one\n"
    "                      thread; the development mode's watchdog is not counted)\n"
    "  --gc-always         run the host state's collector all the time (pause 0, high step\n"
    "                      multiplier), set before the module is opened, to expose __gc mistakes\n"
    "  --dev               development mode (below): the module's code linked in, its\n"
    "                      trains' mistakes reported on stderr\n"
    "  --think-limit S     with --dev: report a Think that has not returned after S seconds\n"
    "                      (default 1)\n"
    "  --help              show this text\n"
    "  --                  end of options, for a SCRIPT whose name starts with '-'\n"
    "\n"
    "The script runs as with the standalone lua interpreter: ARGS are its arguments (...), and\n"
    "the global arg holds arg[0] = SCRIPT, arg[1..n] = ARGS and, at negative indices, this\n"
    "program and its options. The script's directory is put first on package.path, so that it\n"
    "can require the modules beside it. Errors are reported with a traceback.\n"
    "\n"
    "Frame function: if the script leaves a global function Frame, it is called as\n"
    "Frame(n, now) once per frame, n counting frames from 1 and now being Host.Time(), at\n"
    "deadlines spaced 1/N seconds apart (a late frame is not made up). The loop ends when Frame\n"
    "returns false (exactly false), when --duration runs out, or at SIGINT or SIGTERM (a second\n"
    "signal ends the program at once). Signals before the loop have their usual effect.\n"
    "\n"
    "Global table Host:\n"
    "  Host.Time()                    monotonic clock in seconds\n"
    "  Host.Sleep(seconds)            sleep that long, resuming after signals\n"
    "  Host.FailAllocations(n)        after n more successful requests of the host state that\n"
    "                                 create or grow a block, every further one fails (frees and\n"
    "                                 shrinks always succeed); Host.FailAllocations() ends this\n"
    "  Host.LimitAddressSpace(bytes)  set the soft RLIMIT_AS of the process; returns true, or\n"
    "                                 false and the error text; with no argument, restore the\n"
    "                                 soft limit in force when the program started\n"
    "  Host.Arch                      \"i686\" or \"x86_64\"\n"
    "  Host.Sanitizer                 \"address\", \"thread\" or nil, as this program was built\n"
    "\n"
    "Exit status:\n"
    "  0  the script and the frame loop ran to their end\n"
    "  1  a Lua error in the script or in Frame, a script that cannot be loaded, or a module\n"
    "     that changed the stack in gmod13_open; gmod13_close still runs\n"
    "  2  bad usage, a module that cannot be loaded, or no Lua state to be had\n";

using EntryPoint = int (*)(lua_State*);

struct Options {
  const char* module = nullptr;  // null: drezinator.so beside the executable
  double fps = 66;
  double duration = -1;  // seconds; negative for no end
  bool gc_always = false;
  double wait_workers = -1;  // seconds to wait at exit for other threads; negative: none
  bool dev = false;
  double think_limit = 1;  // seconds, with dev
  bool think_limit_given = false;
  int script = 0;  // index in argv of the script; its arguments follow it
};

// What the script's arg table and package.path are built from.
struct ScriptLaunch {
  int argc;
  char** argv;
  int script;
};

enum class Parsed { kRun, kHelp, kBad };
enum class FrameResult { kGoOn, kStop, kFailed };

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int /*signal*/) { stop_requested = 1; }

bool parse_setting(const char* text, double lowest, bool lowest_allowed, double* value) {
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(parsed)) return false;
  if (parsed < lowest || (parsed == lowest && !lowest_allowed) || parsed > kLargestSetting) {
    return false;
  }
  *value = parsed;
  return true;
}

Parsed usage_error(const char* problem, const char* argument) {
  std::fprintf(stderr, "%s: %s%s\n%s", kProgram, problem, argument, kUsageText);
  return Parsed::kBad;
}

Parsed parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(option, "--help") == 0) return Parsed::kHelp;
    if (std::strcmp(option, "--check") == 0) {
      return usage_error("--check comes first, before every other option", "");
    }
    if (std::strcmp(option, "--gc-always") == 0) {
      options->gc_always = true;
      continue;
    }
    if (std::strcmp(option, "--dev") == 0) {
      options->dev = true;
      continue;
    }
    bool is_module = std::strcmp(option, "--module") == 0;
    bool is_fps = std::strcmp(option, "--fps") == 0;
    bool is_duration = std::strcmp(option, "--duration") == 0;
    bool is_wait = std::strcmp(option, "--wait-workers") == 0;
    bool is_limit = std::strcmp(option, "--think-limit") == 0;
    if (!is_module && !is_fps && !is_duration && !is_wait && !is_limit) {
      return usage_error("unknown option ", option);
    }
    if (i + 1 >= argc) return usage_error("missing value for ", option);
    const char* value = argv[++i];
    if (is_module) {
      options->module = value;
    } else if (is_fps && !parse_setting(value, 0, false, &options->fps)) {
      return usage_error("--fps needs a number above 0, not ", value);
    } else if (is_duration && !parse_setting(value, 0, true, &options->duration)) {
      return usage_error("--duration needs a number of seconds, 0 or more, not ", value);
    } else if (is_wait && !parse_setting(value, 0, true, &options->wait_workers)) {
      return usage_error("--wait-workers needs a number of seconds, 0 or more, not ", value);
    } else if (is_limit) {
      if (!drz::parse_think_limit(value, &options->think_limit)) {
        return usage_error("--think-limit needs a number of seconds above 0, not ", value);
      }
      options->think_limit_given = true;
    }
  }
  if (options->dev && options->module != nullptr) {
    return usage_error("--dev runs the module's code linked into this program: no --module", "");
  }
  if (options->think_limit_given && !options->dev) {
    return usage_error("--think-limit needs --dev (or --check)", "");
  }
  if (i >= argc) return usage_error("no script given", "");
  options->script = i;
  return Parsed::kRun;
}

// drezinator.so in the directory of the running executable.
bool default_module_path(char* buffer, std::size_t size) {
  ssize_t length = readlink("/proc/self/exe", buffer, size);
  if (length <= 0 || static_cast<std::size_t>(length) >= size) return false;
  buffer[length] = '\0';
  char* slash = std::strrchr(buffer, '/');
  if (slash == nullptr) return false;
  char* name = slash + 1;
  std::size_t room = size - static_cast<std::size_t>(name - buffer);
  int written = std::snprintf(name, room, "drezinator.so");
  return written > 0 && static_cast<std::size_t>(written) < room;
}

bool find_entry_point(void* module, const char* name, EntryPoint* entry) {
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    const char* error = dlerror();
    std::fprintf(stderr, "%s: no %s in the module: %s\n", kProgram, name,
                 error != nullptr ? error : "null symbol");
    return false;
  }
  *entry = reinterpret_cast<EntryPoint>(symbol);
  return true;
}

// Prints the error value on top of the stack, which the message handler made a string, and
// pops it. Allocates nothing, so it works while allocations are made to fail.
void report_error(lua_State* L) {
  const char* message =
      lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
  std::fprintf(stderr, "%s: %s\n", kProgram, message);
  lua_pop(L, 1);
}

// Reached only through an error outside every protected call; the Lua library exits afterwards.
int host_panic(lua_State* L) {
  std::fprintf(stderr, "%s: unprotected Lua error: %s\n", kProgram,
               lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)");
  return 0;
}

// Sets the global arg as the standalone interpreter does and puts the script's directory first
// on package.path. Called through lua_cpcall with a ScriptLaunch.
int host_prepare(lua_State* L) {
  const auto* launch = static_cast<const ScriptLaunch*>(lua_touserdata(L, 1));
  lua_createtable(L, launch->argc - launch->script - 1, launch->script + 1);
  for (int i = 0; i < launch->argc; ++i) {
    lua_pushstring(L, launch->argv[i]);
    lua_rawseti(L, -2, i - launch->script);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");

  const char* script = launch->argv[launch->script];
  const char* slash = std::strrchr(script, '/');
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (slash != nullptr) {
    lua_pushlstring(L, script, static_cast<std::size_t>(slash - script));
  } else {
    lua_pushliteral(L, ".");
  }
  lua_pushliteral(L, "/?.lua;");
  lua_getfield(L, -3, "path");
  lua_concat(L, 3);
  lua_setfield(L, -2, "path");
  return 0;
}

// Leaves the message handler and the name "Frame" in their slots.
void fill_slots(lua_State* L) {
  drz::push_traceback_handler(L);  // at kTracebackSlot
  lua_pushliteral(L, "Frame");
}

// Opens the module as the server does; false when gmod13_open did not leave the stack as it
// found it. A value of the host's own sits below the module's frame to show that.
bool open_module(lua_State* L, EntryPoint open) {
  static int below_marker;
  lua_pushlightuserdata(L, &below_marker);
  int height = lua_gettop(L);
  open(L);
  int after = lua_gettop(L);
  if (after != height || lua_touserdata(L, height) != &below_marker) {
    std::fprintf(stderr,
                 "%s: gmod13_open did not leave the stack as it found it (height %d, then %d)\n",
                 kProgram, height, after);
    return false;
  }
  lua_pop(L, 1);
  return true;
}

// Loads and runs the script with its arguments; false after reporting an error.
bool run_script(lua_State* L, int argc, char** argv, int script) {
  ScriptLaunch launch{argc, argv, script};
  if (lua_cpcall(L, host_prepare, &launch) != 0 || luaL_loadfile(L, argv[script]) != 0) {
    report_error(L);
    return false;
  }
  int count = argc - script - 1;
  if (!lua_checkstack(L, count)) {
    std::fprintf(stderr, "%s: too many script arguments\n", kProgram);
    return false;
  }
  for (int i = script + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
  if (lua_pcall(L, count, 0, kTracebackSlot) != 0) {
    report_error(L);
    return false;
  }
  return true;
}

bool has_frame_function(lua_State* L) {
  lua_pushvalue(L, kFrameNameSlot);
  lua_rawget(L, LUA_GLOBALSINDEX);
  bool found = lua_isfunction(L, -1);
  lua_pop(L, 1);
  return found;
}

// One call of Frame(n, now). Allocates nothing outside the protected call.
FrameResult call_frame(lua_State* L, int64_t n) {
  lua_pushvalue(L, kFrameNameSlot);
  lua_rawget(L, LUA_GLOBALSINDEX);
  lua_pushnumber(L, static_cast<lua_Number>(n));
  lua_pushnumber(L, drz::monotonic_seconds());
  if (lua_pcall(L, 2, 1, kTracebackSlot) != 0) {
    report_error(L);
    return FrameResult::kFailed;
  }
  bool stop = lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1);
  lua_pop(L, 1);
  return stop ? FrameResult::kStop : FrameResult::kGoOn;
}

int64_t monotonic_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// Returns early when a signal arrives, which the frame loop then sees.
void sleep_until(int64_t deadline) {
  timespec at{static_cast<time_t>(deadline / kNanosecondsPerSecond),
              static_cast<long>(deadline % kNanosecondsPerSecond)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}

// Dispositions of SIGINT and SIGTERM from before the frame loop.
struct StopSignals {
  struct sigaction interrupt;
  struct sigaction terminate;
};

// Makes SIGINT and SIGTERM ask the frame loop to end; each handler then reverts to the default,
// so that a second signal ends the program.
void catch_stop_signals(StopSignals* previous) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESETHAND;  // and no SA_RESTART: the frame loop's sleep ends
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &previous->interrupt);
  sigaction(SIGTERM, &action, &previous->terminate);
}

void restore_stop_signals(const StopSignals& previous) {
  sigaction(SIGINT, &previous.interrupt, nullptr);
  sigaction(SIGTERM, &previous.terminate, nullptr);
}

// Calls Frame on absolute deadlines until it returns false, the duration ends or a stop signal
// arrives. Returns the exit status.
int run_frames(lua_State* L, const Options& options) {
  const int64_t period =
      std::max<int64_t>(1, std::llround(static_cast<double>(kNanosecondsPerSecond) / options.fps));
  const bool timed = options.duration >= 0;
  const int64_t start = monotonic_nanoseconds();
  const int64_t end = start + std::llround(std::max(options.duration, 0.0) *
                                           static_cast<double>(kNanosecondsPerSecond));
  int64_t deadline = start;
  int status = kExitOk;
  StopSignals previous_signals{};
  catch_stop_signals(&previous_signals);
  for (int64_t n = 1; stop_requested == 0; ++n) {
    if (timed && monotonic_nanoseconds() >= end) break;
    FrameResult result = call_frame(L, n);
    if (result == FrameResult::kFailed) status = kExitFailed;
    if (result != FrameResult::kGoOn) break;
    deadline += period;
    int64_t now = monotonic_nanoseconds();
    if (now - deadline > period) deadline = now;  // too late to catch up: start afresh
    sleep_until(timed ? std::min(deadline, end) : deadline);
  }
  restore_stop_signals(previous_signals);
  return status;
}

// Everything between making the state ready and closing the module; returns the exit status.
int run_session(lua_State* L, EntryPoint open, const Options& options, int argc, char** argv) {
  if (!open_module(L, open)) return kExitFailed;
  if (!run_script(L, argc, argv, options.script)) return kExitFailed;
  if (!has_frame_function(L)) return kExitOk;
  return run_frames(L, options);
}

// Threads of this process, from /proc/self/status; -1 when it cannot be read.
int thread_count() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  int count = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Threads: %d", &count) == 1) break;
  }
  std::fclose(status);
  return count;
}

// Waits until only the threads of the program's start are left: stopped workers close their
// states before the process exits, so a leak checker at exit sees all they held released.
bool wait_for_workers(int baseline, double seconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int count = thread_count();
    if (count <= baseline) return true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    double waited = static_cast<double>(now.tv_sec - start.tv_sec) +
                    static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (waited >= seconds) {
      const int left = count - baseline;
      std::fprintf(stderr, "%s: %d worker thread%s still running after %g s\n", kProgram, left,
                   left == 1 ? "" : "s", seconds);
      return false;
    }
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// The module's two entry points, and the library they came from (null when linked in).
struct LinkedModule {
  void* library;
  EntryPoint open;
  EntryPoint close;
};

// gmod13_close of the module: it stops nothing.
int close_linked_module(lua_State* /*L*/) { return 0; }

// Loads the module file as a server does; false after saying why.
bool load_module(Options& options, LinkedModule* module) {
  static char default_module[PATH_MAX];
  if (options.module == nullptr) {
    if (!default_module_path(default_module, sizeof default_module)) {
      std::fprintf(stderr, "%s: cannot tell where this program lies; give --module\n", kProgram);
      return false;
    }
    options.module = default_module;
  }
  void* library = dlopen(options.module, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s: cannot load the module: %s\n", kProgram, dlerror());
    return false;
  }
  if (!find_entry_point(library, "gmod13_open", &module->open) ||
      !find_entry_point(library, "gmod13_close", &module->close)) {
    dlclose(library);
    return false;
  }
  module->library = library;
  return true;
}

void unload_module(const LinkedModule& module) {
  if (module.library != nullptr) dlclose(module.library);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) return drz::run_check(argc, argv);
  Options options;
  switch (parse_options(argc, argv, &options)) {
    case Parsed::kHelp:
      std::fputs(kHelpText, stdout);
      std::fputs("\n", stdout);
      std::fputs(drz::kDevHelpText, stdout);
      std::fputs("\n", stdout);
      std::fputs(drz::kCheckHelpText, stdout);
      return kExitOk;
    case Parsed::kBad:
      return kExitUsage;
    case Parsed::kRun:
      break;
  }

  int baseline_threads = thread_count();
#if defined(__SANITIZE_THREAD__)
  baseline_threads += 1;  // ThreadSanitizer's own thread, started with the first other thread
#endif
  LinkedModule module{};
  if (options.dev) {
    if (!drz::begin_dev_report(options.think_limit)) {
      std::fprintf(stderr, "%s: cannot start the think limit's thread\n", kProgram);
      return kExitUsage;
    }
    baseline_threads += 1;  // the think limit's watchdog
    module.open = drz::open_linked_module;
    module.close = close_linked_module;
  } else if (!load_module(options, &module)) {
    return kExitUsage;
  }
  EntryPoint open = module.open;
  EntryPoint close = module.close;

  drz::HostAllocator allocator;
  lua_State* L = drz::new_host_state(&allocator);
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create the Lua state\n", kProgram);
    unload_module(module);
    return kExitUsage;
  }
  lua_atpanic(L, host_panic);
  if (options.gc_always) {
    lua_gc(L, LUA_GCSETPAUSE, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, kAlwaysStepMul);
  }
  luaL_openlibs(L);
  drz::host_table_open(L);
  fill_slots(L);

  int status = run_session(L, open, options, argc, argv);

  allocator.limited = false;  // the shutdown never runs short of memory
  close(L);
  lua_close(L);
  if (options.wait_workers >= 0 && !wait_for_workers(baseline_threads, options.wait_workers) &&
      status == kExitOk) {
    status = kExitFailed;
  }
  if (options.dev) drz::end_dev_report();
  unload_module(module);
  return status;
}
