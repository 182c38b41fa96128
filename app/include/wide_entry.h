#pragma once

#include "oxel/core/application.h"

// The exit code of a command line the program refuses before anything starts.
inline constexpr int kExitUsage = 2;

// The process entry on wide (UTF-16) arguments: builds the program object and the application frame,
// converts the arguments to narrow text for the frame's switches and returns the frame's exit code;
// -1 when an argument is null, before the frame looks at anything; the usage text and 0 when any
// argument is "--help"; kExitUsage, with a line on standard error, when an option of the "--name" form
// is not a setting of the usage text or lacks its value (the options of /install and /uninstall are
// the frame's). The program object receives the wide arguments unchanged. `seams` link the frame to
// the system (the system's own when empty).
int WMain(int argc, char16_t** argv, oxel::core::ApplicationSeams seams = {});
