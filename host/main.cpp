// drezinator-host: the stand-in game server. It makes the server's Lua state (with an allocator
// that scripts can make fail), loads the module as the server does (dlopen, then gmod13_open on
// that state), runs one script, calls the script's Frame function once per frame, and at the end
// unloads the module with gmod13_close and closes the state. With --dev the module's code is
// linked in and watched (host/dev/); --check runs a train script alone (host/check/).
#include <cstdio>
#include <cstring>

#include "host/check/check.h"
#include "host/dev/report_lua.h"
#include "host/report/program.h"
#include "host/server/module_file.h"
#include "host/server/options.h"
#include "host/server/session_lua.h"
#include "host/server/worker_wait.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--check") == 0) return drz::run_check(argc, argv);
  drz::Options options;
  switch (drz::parse_options(argc, argv, &options)) {
    case drz::Parsed::kHelp:
      std::fputs(drz::kServerHelpText, stdout);
      std::fputs("\n", stdout);
      std::fputs(drz::kDevHelpText, stdout);
      std::fputs("\n", stdout);
      std::fputs(drz::kCheckHelpText, stdout);
      return drz::kExitOk;
    case drz::Parsed::kBad:
      return drz::kExitUsage;
    case drz::Parsed::kRun:
      break;
  }

  int baseline_threads = drz::thread_count();
#if defined(__SANITIZE_THREAD__)
  baseline_threads += 1;  // ThreadSanitizer's own thread, started with the first other thread
#endif
  drz::LinkedModule module{};
  drz::ServerWatch watch;
  if (options.dev) {
    if (options.profile != nullptr && !drz::begin_dev_profile(options.profile)) {
      return drz::kExitUsage;
    }
    drz::set_dev_frame_rate(options.fps);
    if (!drz::begin_dev_report(options.think_limit, options.no_jit)) {
      std::fprintf(stderr, "%s: cannot start the think limit's thread\n", drz::kProgram);
      return drz::kExitUsage;
    }
    baseline_threads += 1;  // the think limit's watchdog
    module.open = drz::open_linked_module;
    module.close = drz::close_linked_module;
    watch.error_hints = drz::dev_host_error_hints;
    watch.after_frame = drz::dev_after_frame;
  } else if (!drz::load_module(options.module, &module)) {
    return drz::kExitUsage;
  }

  int status = drz::run_server(options, module, watch, argc, argv);
  if (status == drz::kExitUsage) {  // no Lua state to be had
    drz::unload_module(module);
    return status;
  }
  if (options.wait_workers >= 0 && !drz::wait_for_workers(baseline_threads, options.wait_workers) &&
      status == drz::kExitOk) {
    status = drz::kExitFailed;
  }
  if (options.dev) drz::end_dev_report();
  drz::unload_module(module);
  return status;
}
