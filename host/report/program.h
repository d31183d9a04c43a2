// The stand-in host's name, which begins every line it prints of its own, and its exit statuses,
// the same in each of its modes.
#pragma once

namespace drz {

constexpr const char kProgram[] = "drezinator-host";

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a script's error, or a module disturbing the stack
constexpr int kExitUsage = 2;   // bad usage; a module, a file or a Lua state not to be had

}  // namespace drz
