#pragma once

#include "oxel/core/application.h"

// The process entry on wide (UTF-16) arguments: builds the program object and the application frame,
// converts the arguments to narrow text for the frame's switches and returns the frame's exit code;
// -1 when an argument is null, before the frame looks at anything. The program object receives the
// wide arguments unchanged. `seams` link the frame to the system (the system's own when empty).
int WMain(int argc, char16_t** argv, oxel::core::ApplicationSeams seams = {});
