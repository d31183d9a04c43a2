// The command line and the summary of drezinator-host --check; the checking itself runs in
// session_lua.cpp.
#include "host/check/check.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host/check/session.h"
#include "host/profile/profile_files.h"
#include "host/report/numbers.h"
#include "host/report/program.h"
#include "host/report/think_limit_lua.h"

namespace drz {

// The array is const, which at namespace scope would keep it private to one source file; the
// extern declaration in check.h, included above, is what lets other code link to it. The limits
// written out here (1000000 ticks, 60000 ms) are repeated as constants below and again in the
// usage messages, so a change to one has to be made in all three places.
const char kCheckHelpText[] =
    "Checking a train script:\n"
    "  drezinator-host --check TRAIN.lua [--prepend FILE]... [--ticks N] [--id ID] [--time T]\n"
    "                  [--interval MS] [--feed FEED.lua] [--think-limit SECONDS] [--no-jit]\n"
    "                  [--profile DIR]\n"
    "\n"
    "Loads TRAIN.lua as a worker does, with the module's own worker code: as a text chunk\n"
    "named sv_drezinator_v3.lua, in a worker's environment (TRAIN_ID, _TIME, SysTime,\n"
    "CreateMessage, SendMessage, RecvMessage, ...), on a thread of its own with a worker's\n"
    "stack. It runs the top level once, then calls Think(time, elapsed) N times, as a worker\n"
    "does. Messages name the script by the path given: TRAIN.lua:5: stands for the worker's\n"
    "[string \"sv_drezinator_v3.lua\"]:5:; behind --prepend files, each line is named by its\n"
    "own file and line.\n"
    "  --prepend FILE  a file the host puts in front of the train's, such as shared code;\n"
    "                  repeatable, joined in the order given (each on lines of its own), and\n"
    "                  every error, warning and report names the file and line of each part\n"
    "  --ticks N       Think calls, 0 to 1000000 (default 10: a fault that shows on a later\n"
    "                  tick needs more)\n"
    "  --id ID         TRAIN_ID, a signed 32-bit integer (default 0)\n"
    "  --time T        the host's time, published before the script starts: _TIME and the\n"
    "                  first argument of Think, in single precision (default 0)\n"
    "  --interval MS   pause after each tick, 0 to 60000 milliseconds (default 0: ticks follow\n"
    "                  each other without a pause)\n"
    "  --feed FEED.lua a host-side script that talks to the train (below)\n"
    "  --think-limit SECONDS\n"
    "                  a Think call, or the top-level run, that has not returned after that\n"
    "                  long is reported with its tick and, where the interpreter can tell,\n"
    "                  its line, and the check ends with status 1 (default 1)\n"
    "  --no-jit        the train's JIT compiler off, so that a Think past the limit is\n"
    "                  reported with its line even in a loop the JIT would compile\n"
    "  --profile DIR   sample Think, with the JIT compiler on, and write DIR/train-ID.folded\n"
    "                  (folded stacks, for flame-graph tools) and DIR/train-ID.svg (a flame\n"
    "                  graph); the summary gives the five heaviest lines (DIR is made if\n"
    "                  missing)\n"
    "\n"
    "Every error is printed to stderr with its traceback, and a hint under it where its text\n"
    "does not name the mistake (a method called with '.', a '#' line or byte order mark behind\n"
    "prepended text, a table raised as an error, a yield in Think, a refused read given to\n"
    "tostring, ...):\n"
    "a script that does not load (syntax error, precompiled chunk), an error at the top\n"
    "level (no tick runs then), each failing Think call with its tick, a script that sets no\n"
    "global Think (no tick runs), os.exit in the train (it would end the server: the check\n"
    "ends there, with its summary and status 1). Errors of later ticks with the same message\n"
    "are folded into one line with their count and ticks.\n"
    "A typed read or write that a message refuses is printed as a warning with its line, once\n"
    "per place: for want of room (position + n bytes must stay below the size) or on a\n"
    "message that was sent and holds no bytes, as is any other method on such a message, an\n"
    "integer write that clamps its value or drops its fraction (WriteUInt8(-1) stores 0), and\n"
    "a require that finds its file only through a relative entry of package.path (./?.lua:\n"
    "on a server the current directory is the server's); so are SendMessage(m, id) (a\n"
    "train's send takes no id), SetAffinityMask of a mask that selects no CPU the thread may\n"
    "use or that lets it past the CPUs the check started with, os.clock() (the CPU time of the\n"
    "whole process), and, once, math.random drawn before any math.randomseed; and, once, a\n"
    "Think that takes longer, in the train's CPU time, than --interval or than a frame of a\n"
    "server at 66 frames per second. Between the feed and the train, each message carries\n"
    "what its writer did at each offset, with the line, and a read that finds other than was\n"
    "written there is a warning with both lines: another type, width or signedness, the text\n"
    "of a number (WriteData(3)), bytes past where the writer stopped, or the state's own\n"
    "writes' end without Seek(0); so are a ReadData short of its count, a WriteData cut\n"
    "short, a send of a message that a send emptied, a negative Seek, and received messages\n"
    "dropped without a read. Workers themselves report none of this.\n"
    "The summary on stdout gives the ticks run, the time Think took (median and longest over\n"
    "every call, a failed one with its traceback, by the monotonic clock), the messages the\n"
    "script sent (their count and sizes, and for the first 20 the first 16 bytes in hex), the\n"
    "errors and the warnings.\n"
    "\n"
    "The feed runs in a Lua state of its own with the standard libraries and these globals:\n"
    "  CreateMessage(size)  a new message, as on the host\n"
    "  Send(message)        sends it to the train (its RecvMessage), leaving it emptied\n"
    "  Recv()               the oldest message the train sent that the feed has not taken,\n"
    "                       or nothing\n"
    "  UpdateThink(time)    publishes the host's time, as Drezinator.UpdateThink does\n"
    "Its top level runs before the train's. It may define BeforeTick(n), called before tick\n"
    "n, and AfterTick(n), called after it, once the messages of that tick can be received.\n"
    "Feed and train take turns on the checking thread; they never run at the same time.\n"
    "An error in the feed is reported as one of the script's; one at its top level stops\n"
    "the check.\n"
    "\n"
    "Exit status of --check:\n"
    "  0  no error (warnings do not change the status)\n"
    "  1  an error of the script or of the feed\n"
    "  2  bad usage: an unknown option, a bad value, a file that cannot be read\n";

namespace {

// Negative, so that it cannot be confused with the statuses 0 to 2 that the help lists. run_check
// turns it into kExitOk, so it does not reach the shell.
constexpr int kExitHelp = -1;  // parsed: the help was asked for and shown

// Both limits are long long because parse_whole_number works in that type; a tick count within
// this one fits the uint32_t it is cast to.
constexpr long long kMostTicks = 1000000;
constexpr long long kLongestInterval = 60000;

// The argument is printed directly behind the problem, so a text that takes one ends in a space
// and a text that takes none is given "". Returning the status lets the parser report and leave in
// one statement.
int usage_error(const char* problem, const char* argument) {
  std::fprintf(stderr,
               "%s: %s%s\nusage: drezinator-host --check TRAIN.lua [--prepend FILE]... [--ticks N] "
               "[--id ID] [--time T] [--interval MS] [--feed FEED.lua] [--think-limit SECONDS] "
               "[--no-jit]\n"
               "       [--profile DIR]\n",
               kProgram, problem, argument);
  return kExitUsage;
}

// Every byte of the file; false with errno set when it cannot be read.
bool read_file(const char* path, std::string* contents) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) contents->append(buffer, got);
  // fread returns 0 at the end of the file and on an error alike, and ferror tells the two apart.
  // A directory, for example, can be opened on Linux but fails at the first read. On failure,
  // contents may already hold the part that was read.
  const bool failed = std::ferror(file) != 0;
  // fclose may overwrite errno, so the value is carried across it for the caller's strerror.
  const int error = errno;
  std::fclose(file);
  errno = error;
  return !failed;
}

// The source a worker would get: each prepended file, then the train's, joined; with the map
// that names their lines. A train's file alone is taken as it is.
bool read_sources(CheckSettings* settings) {
  settings->sources = SourceMap(settings->train_path);
  // A copy, so that prepend_paths stays as the user gave it. The train's path goes last: --prepend
  // a.lua --prepend b.lua with t.lua is read as a, b, t, which is also the order of the joined
  // text.
  std::vector<std::string> paths = settings->prepend_paths;
  paths.push_back(settings->train_path);
  for (const std::string& path : paths) {
    std::string text;
    if (!read_file(path.c_str(), &text)) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, path.c_str(),
                   std::strerror(errno));
      return false;
    }
    // A single path means no --prepend was given, and the text is moved over byte for byte.
    // Otherwise join receives both the source built so far and the path of the next part, so the
    // text and the map that names its lines grow together; appending to the source by hand would
    // leave the map behind.
    if (paths.size() == 1) {
      settings->source = std::move(text);
    } else {
      settings->sources.join(&settings->source, path, text);
    }
  }
  // Has to follow the loop, since it searches the whole joined text and not the single files.
  settings->strays = find_stray_starts(settings->source);
  return true;
}

// Returns kExitOk with the settings filled, kExitHelp once the help is printed, or kExitUsage with
// the problem already on stderr. Options are applied from left to right, so a repeated one takes
// its last value, except --prepend, which collects them. Files are opened after the loop, so a
// mistake on the command line is reported before a file that cannot be read.
int parse_check_options(int argc, char** argv, CheckSettings* settings) {
  const char* train = nullptr;
  bool options_end = false;
  // Starts behind the program's name and --check itself.
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" and an empty argument count as script paths, not as options. Behind "--" so does
    // everything else, which is how a script named -t.lua can be given.
    if (options_end || arg[0] != '-' || arg[1] == '\0') {
      if (train != nullptr) return usage_error("more than one script given: ", arg);
      train = arg;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_end = true;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0) {
      // Acts as soon as it is met: an unknown option before --help is still a usage error, while
      // whatever follows --help is not looked at.
      std::fputs(kCheckHelpText, stdout);
      return kExitHelp;
    }
    if (std::strcmp(arg, "--no-jit") == 0) {
      settings->no_jit = true;
      continue;
    }
    // The name is settled before a value is looked for, so a misspelt option at the end of the
    // line, such as --tick, is reported as unknown and not as missing its value.
    const bool is_ticks = std::strcmp(arg, "--ticks") == 0;
    const bool is_id = std::strcmp(arg, "--id") == 0;
    const bool is_time = std::strcmp(arg, "--time") == 0;
    const bool is_interval = std::strcmp(arg, "--interval") == 0;
    const bool is_feed = std::strcmp(arg, "--feed") == 0;
    const bool is_limit = std::strcmp(arg, "--think-limit") == 0;
    const bool is_profile = std::strcmp(arg, "--profile") == 0;
    const bool is_prepend = std::strcmp(arg, "--prepend") == 0;
    if (!is_ticks && !is_id && !is_time && !is_interval && !is_feed && !is_limit && !is_profile &&
        !is_prepend) {
      return usage_error("unknown option for --check: ", arg);
    }
    if (i + 1 >= argc) return usage_error("missing value for ", arg);
    // Taken as it stands, even with a leading '-', so that --id -5 and --time -1.5 work. Moving i
    // here keeps the loop from reading the value as the next argument.
    const char* value = argv[++i];
    long long number = 0;
    if (is_ticks) {
      if (!parse_whole_number(value, 0, kMostTicks, &number)) {
        return usage_error("--ticks needs a whole number from 0 to 1000000, not ", value);
      }
      settings->ticks = static_cast<uint32_t>(number);
    } else if (is_id) {
      // The bounds are exactly those of int32_t, so the cast below cannot change the number.
      if (!parse_whole_number(value, INT32_MIN, INT32_MAX, &number)) {
        return usage_error("--id needs a signed 32-bit whole number, not ", value);
      }
      settings->train_id = static_cast<int32_t>(number);
    } else if (is_time) {
      // With infinities as the bounds, no finite time is out of range, negative ones included.
      if (!parse_number(value, -HUGE_VAL, true, HUGE_VAL, &settings->time)) {
        return usage_error("--time needs a finite number, not ", value);
      }
    } else if (is_interval) {
      if (!parse_whole_number(value, 0, kLongestInterval, &number)) {
        return usage_error("--interval needs a whole number of milliseconds from 0 to 60000, not ",
                           value);
      }
      settings->interval = number;
    } else if (is_limit) {
      if (!parse_think_limit(value, &settings->think_limit)) {
        return usage_error("--think-limit needs a number of seconds above 0, not ", value);
      }
    } else if (is_profile) {
      // run_check takes an empty profile_folder to mean that no profile was asked for, so an empty
      // value has to be refused here or the option would be dropped without a word.
      if (value[0] == '\0') return usage_error("--profile needs a folder", "");
      settings->profile_folder = value;
    } else if (is_prepend) {
      settings->prepend_paths.push_back(value);
    } else {
      // Only --feed is left by elimination. A new option with a value needs its flag in the
      // unknown-option test above and a branch of its own before this one, or its value would be
      // stored as the feed's path.
      settings->feed_path = value;
    }
  }
  if (train == nullptr) return usage_error("no train script given to --check", "");
  // Set before read_sources, which builds the line map from it and reads it as the last path.
  settings->train_path = train;
  if (!read_sources(settings)) return kExitUsage;
  // Opened and closed just to find out whether it can be read, so that a wrong path ends as bad
  // usage before any script runs. open_feed loads the file by itself and would report the same
  // mistake as an error of the feed.
  if (!settings->feed_path.empty()) {
    std::FILE* feed = std::fopen(settings->feed_path.c_str(), "r");
    if (feed == nullptr) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", kProgram, settings->feed_path.c_str(),
                   std::strerror(errno));
      return kExitUsage;
    }
    std::fclose(feed);
  }
  return kExitOk;
}

// Zero takes the plural, as in "0 bytes".
const char* plural(uint64_t count) { return count == 1 ? "" : "s"; }

// Steps are numbered across the whole run: 0 is the top level, 1 to settings.ticks are the Think
// calls, and anything higher comes after the last tick. With --ticks 10, step 10 prints "tick 10"
// and step 11 "closing".
void print_step(const CheckSettings& settings, uint32_t step) {
  if (step == 0) {
    std::printf("top level");
  } else if (step > settings.ticks) {
    std::printf("closing");
  } else {
    std::printf("tick %u", static_cast<unsigned>(step));
  }
}

// Writes to stdout, while errors and warnings go to stderr; stderr is flushed first so that they
// come before the summary when both streams end in the same place.
void print_summary(const CheckSettings& settings, CheckReport& report) {
  std::fflush(stderr);
  std::printf("ticks run: %u of %u\n", static_cast<unsigned>(report.ticks_run),
              static_cast<unsigned>(settings.ticks));
  // With no call timed, as with --ticks 0, max_element would return the end iterator, which must
  // not be dereferenced.
  if (report.think_seconds.empty()) {
    std::printf("Think took: no calls\n");
  } else {
    const double longest =
        *std::max_element(report.think_seconds.begin(), report.think_seconds.end());
    // The times are kept in seconds: 0.0125 is shown as 12.500 ms.
    std::printf("Think took: median %.3f ms, longest %.3f ms\n", median(report.think_seconds) * 1e3,
                longest * 1e3);
  }
  std::printf("messages sent: %llu", static_cast<unsigned long long>(report.messages));
  if (report.messages > 0) {
    // One message, or several of equal size, gets the short form: three of 16 bytes print
    // "messages sent: 3, each 16 bytes, 48 bytes in all".
    if (report.smallest == report.largest) {
      std::printf(", each %u byte%s", static_cast<unsigned>(report.smallest),
                  plural(report.smallest));
    } else {
      std::printf(", sizes %u to %u bytes", static_cast<unsigned>(report.smallest),
                  static_cast<unsigned>(report.largest));
    }
    std::printf(", %llu byte%s in all", static_cast<unsigned long long>(report.message_bytes),
                plural(report.message_bytes));
  }
  std::printf("\n");
  for (size_t i = 0; i < report.listed.size(); ++i) {
    const SentMessage& sent = report.listed[i];
    std::printf("  %zu (", i + 1);
    print_step(settings, sent.step);
    std::printf("): %u byte%s", static_cast<unsigned>(sent.size), plural(sent.size));
    // Bounds the loop over sent.head by the smaller of the message and kShownBytes. With the 16
    // bytes the help names, a message of 20 shows 16 pairs and " ...", one of 16 shows them all
    // without dots, and an empty one ends at "0 bytes" with no colon.
    const uint32_t shown = std::min(sent.size, kShownBytes);
    if (shown > 0) std::printf(":");
    for (uint32_t b = 0; b < shown; ++b) std::printf(" %02x", static_cast<unsigned>(sent.head[b]));
    if (sent.size > shown) std::printf(" ...");
    std::printf("\n");
  }
  // The list stops growing before the count does: with 25 messages sent and 20 listed, this prints
  // "and 5 more".
  if (report.messages > report.listed.size()) {
    std::printf("  and %llu more\n",
                static_cast<unsigned long long>(report.messages - report.listed.size()));
  }
  // A run past the think limit is kept as a flag apart from report.errors and added here as one
  // error, so the summary does not say "errors: 0" beside a failing exit status.
  std::printf("errors: %u\n", static_cast<unsigned>(report.errors + (report.overran ? 1 : 0)));
  // Each counter is loaded once, so the number printed and the test on it agree. Relaxed order
  // gives a whole value of each, but does not make the two a matching pair if the train is still
  // adding to them.
  const uint64_t warnings = report.warnings.load(std::memory_order_relaxed);
  const uint32_t places = report.warning_places.load(std::memory_order_relaxed);
  std::printf("warnings: %llu", static_cast<unsigned long long>(warnings));
  if (warnings > 0) {
    // The first number counts every occurrence and this one the distinct places: 120 warnings from
    // two lines give "warnings: 120 (at 2 places, each shown once)".
    std::printf(" (at %u place%s, each shown once)", static_cast<unsigned>(places), plural(places));
  }
  std::printf("\n");
  // Passed through %s, so that a percent sign in a line is printed and not read as a format.
  for (const std::string& line : report.profile_lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

// The steps run from cheap to costly: the command line, the profile folder, the session on its own
// thread, then the summary. A return before the summary has already put its reason on stderr, or
// the help on stdout.
int run_check(int argc, char** argv) {
  CheckSettings settings;
  const int parsed = parse_check_options(argc, argv, &settings);
  if (parsed == kExitHelp) return kExitOk;
  if (parsed != kExitOk) return parsed;
  std::string problem;
  // Done before the session, so that an unusable folder is bad usage at once and not a failure
  // after all the ticks have run.
  if (!settings.profile_folder.empty() && !begin_profiles(settings.profile_folder, &problem)) {
    std::fprintf(stderr, "%s: --profile: %s\n", kProgram, problem.c_str());
    return kExitUsage;
  }
  CheckReport report;
  // False means that no script ran, so there is nothing to summarise.
  if (!run_check_session(settings, report)) {
    std::fprintf(stderr, "%s: cannot start the checking thread\n", kProgram);
    return kExitFailed;
  }
  print_summary(settings, report);
  // Either flag makes the status a failure, whatever report.errors holds.
  if (report.overran || report.exited) {
    // The train may still be running, and reporting into `settings` and `report`: the process
    // ends here, while both exist, without the destructors that a return would run under it.
    std::fflush(stdout);
    // _exit does not flush stdio's buffers as a normal exit does, so text still held in them would
    // be lost without these flushes.
    std::fflush(stderr);
    _exit(kExitFailed);
  }
  return report.errors == 0 ? kExitOk : kExitFailed;
}

}  // namespace drz
