// drezinator-host --check: runs a train script as a worker would and reports what went wrong.
#pragma once

namespace drz {

// The check mode's part of drezinator-host --help.
extern const char kCheckHelpText[];

// Runs the check mode with the program's arguments, argv[1] being --check; returns the exit
// status.
int run_check(int argc, char** argv);

}  // namespace drz
