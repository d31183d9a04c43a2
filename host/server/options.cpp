/*
 * Reads the host's command line into Options and holds the help text. parse_options takes leading
 * options from left to right until it meets the script, then checks which options go together, and
 * reports the outcome as a Parsed value. Bad usage is printed to stderr here, through usage_error,
 * whereas for --help nothing is printed and the caller gets kHelp. What follows the script is left
 * unread, as it belongs to the script.
 */
#include "host/server/options.h"

#include <cstdio>
#include <cstring>

#include "host/report/numbers.h"
#include "host/report/program.h"
#include "host/report/think_limit_lua.h"

namespace drz {

// One string made of adjacent literals, so a line without its \n would run into the next. It
// restates defaults, the rules of run_frames and the functions of the table Host, and has to
// change along with them.
const char kServerHelpText[] =
    "usage: drezinator-host [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --dev [--think-limit SECONDS] [--no-jit] [--profile DIR] [options]\n"
    "                       SCRIPT [ARGS...]\n"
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
    "                      multiplier), set before the module is opened, to expose __gc mistakes;\n"
    "                      a cycle then follows the last at once, so a host loop that keeps what\n"
    "                      it makes (a table of a million strings), compiled by the JIT or not,\n"
    "                      slows with the square of its length and can run for minutes: keep\n"
    "                      such loops short under it, or wrap one in collectgarbage(\"setpause\",\n"
    "                      200) and collectgarbage(\"setpause\", 0)\n"
    "  --dev               development mode (below): the module's code linked in, its\n"
    "                      trains' mistakes reported on stderr\n"
    "  --think-limit S     with --dev: report a Think that has not returned after S seconds\n"
    "                      (default 1)\n"
    "  --no-jit            with --dev: the trains' JIT compiler off, so that a Think past the\n"
    "                      limit is reported with its line even in a loop the JIT would compile\n"
    "  --profile DIR       with --dev: sample every train's Think, and write each train's folded\n"
    "                      stacks and flame graph into DIR (made if missing)\n"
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

namespace {

// Bounds --wait-workers as well. A duration of 1e9 s is 1e18 ns, which run_frames can still add to
// the clock in an int64_t (up to about 9.2e18); 1e9 frames per second make a period of 1 ns.
constexpr double kLargestSetting = 1e9;  // for --fps and --duration, keeping nanoseconds in range

// Repeats the usage lines that open kServerHelpText; a new form of call goes into both.
constexpr const char kUsageText[] =
    "usage: drezinator-host [options] SCRIPT [ARGS...]\n"
    "       drezinator-host --dev [--think-limit SECONDS] [--no-jit] [--profile DIR] [options]\n"
    "                       SCRIPT [ARGS...]\n"
    "       drezinator-host --check TRAIN.lua [check options]\n"
    "Try 'drezinator-host --help' for more information.\n";

// Problem and argument are printed with nothing between them, so a problem that takes an argument
// ends in a space and the others come with "". Returning kBad lets a caller report and leave in
// one statement.
Parsed usage_error(const char* problem, const char* argument) {
  std::fprintf(stderr, "%s: %s%s\n%s", kProgram, problem, argument, kUsageText);
  return Parsed::kBad;
}

}  // namespace

// With "--fps 30 a.lua --dev", fps becomes 30, the script is argv[3] and --dev is an argument of
// the script. A repeated option overwrites its earlier value. After kBad or kHelp, `options` may
// be partly filled. The module and profile settings are pointers into argv, not copies.
Parsed parse_options(int argc, char** argv, Options* options) {
  int i = 1;
  // An empty argument does not start with '-', so it ends the options and counts as the script; a
  // lone "-" is an unknown option.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--") == 0) {
      // The break skips the loop's own increment, so "--" is stepped over here; the next argument
      // is the script even if it starts with '-'.
      ++i;
      break;
    }
    // Ends the parsing at once: mistakes after --help go unnoticed, those before it are reported
    // first.
    if (std::strcmp(option, "--help") == 0) return Parsed::kHelp;
    if (std::strcmp(option, "--check") == 0) {
      // Refused wherever it stands, even as the first argument, so a caller must branch off to the
      // check mode before calling this function.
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
    if (std::strcmp(option, "--no-jit") == 0) {
      options->no_jit = true;
      continue;
    }
    // From here on the options take a value. They are recognised before the value is fetched, so
    // that a misspelt last option is reported as unknown and not as lacking its value.
    bool is_module = std::strcmp(option, "--module") == 0;
    bool is_fps = std::strcmp(option, "--fps") == 0;
    bool is_duration = std::strcmp(option, "--duration") == 0;
    bool is_wait = std::strcmp(option, "--wait-workers") == 0;
    bool is_limit = std::strcmp(option, "--think-limit") == 0;
    bool is_profile = std::strcmp(option, "--profile") == 0;
    if (!is_module && !is_fps && !is_duration && !is_wait && !is_limit && !is_profile) {
      return usage_error("unknown option ", option);
    }
    if (i + 1 >= argc) return usage_error("missing value for ", option);
    // The next argument is the value whatever it looks like: "--fps --dev" fails because "--dev"
    // is no number. This leaves i on the value, and the loop's increment moves past it.
    const char* value = argv[++i];
    // The number branches below are entered only when parsing fails. On success parse_number has
    // stored the value, and the remaining conditions are false because just one of the flags is
    // set.
    if (is_module) {
      options->module = value;
    } else if (is_profile) {
      if (value[0] == '\0') return usage_error("--profile needs a folder", "");
      options->profile = value;
    } else if (is_fps && !parse_number(value, 0, false, kLargestSetting, &options->fps)) {
      // run_frames divides by fps, so 0 must not get through.
      return usage_error("--fps needs a number above 0, not ", value);
    } else if (is_duration && !parse_number(value, 0, true, kLargestSetting, &options->duration)) {
      // 0 is allowed and ends the frame loop before its first frame. A negative duration means no
      // end to run_frames, so it is not accepted as a value.
      return usage_error("--duration needs a number of seconds, 0 or more, not ", value);
    } else if (is_wait && !parse_number(value, 0, true, kLargestSetting, &options->wait_workers)) {
      return usage_error("--wait-workers needs a number of seconds, 0 or more, not ", value);
    } else if (is_limit) {
      if (!parse_think_limit(value, &options->think_limit)) {
        return usage_error("--think-limit needs a number of seconds above 0, not ", value);
      }
      // The value alone cannot show that the option was used, since it may equal the default; the
      // check after the loop needs to know.
      options->think_limit_given = true;
    }
  }
  // Combinations are checked only once the loop is done, so that the order of the options does not
  // matter: --think-limit may come before --dev.
  if (options->dev && options->module != nullptr) {
    return usage_error("--dev runs the module's code linked into this program: no --module", "");
  }
  if (options->think_limit_given && !options->dev) {
    return usage_error("--think-limit needs --dev (or --check)", "");
  }
  if (options->no_jit && !options->dev) {
    return usage_error("--no-jit needs --dev (or --check)", "");
  }
  if (options->profile != nullptr && !options->dev) {
    return usage_error("--profile needs --dev (or --check)", "");
  }
  // Also reached when "--" is the last argument. Conflicting options are reported ahead of a
  // missing script.
  if (i >= argc) return usage_error("no script given", "");
  // An index rather than the name, so that the options before the script and its arguments after
  // it can both be found in argv.
  options->script = i;
  return Parsed::kRun;
}

}  // namespace drz
