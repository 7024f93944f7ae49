#pragma once

namespace ozarn {

// Program entry: option scan, GPU settlement, dispatch.  Returns the exit status.
int run(int argc, char** argv);
// `ratio`: replaces the process with the companion; returns 2 when none starts.
int run_companion(int argc, char** argv);

}  // namespace ozarn
