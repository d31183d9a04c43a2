// The stand-in host's command line, but for --check, which the checker reads itself.
#pragma once

namespace drz {

// The stand-in host's part of drezinator-host --help.
extern const char kServerHelpText[];

struct Options {
  const char* module = nullptr;  // null: drezinator.so beside the executable
  double fps = 66;
  double duration = -1;  // seconds; negative for no end
  bool gc_always = false;
  double wait_workers = -1;  // seconds to wait at exit for other threads; negative: none
  bool dev = false;
  double think_limit = 1;  // seconds, with dev
  bool think_limit_given = false;
  bool no_jit = false;  // with dev: the trains' JIT compiler off
  int script = 0;       // index in argv of the script; its arguments follow it
  // With dev: the folder of the trains' profiles; null without.
  const char* profile = nullptr;
};

enum class Parsed { kRun, kHelp, kBad };

// Reads the options and finds the script; says what is wrong with a bad command line.
Parsed parse_options(int argc, char** argv, Options* options);

}  // namespace drz
