#pragma once

#include <cstdio>

namespace ozarn {

// The help text with its 19 "%s" holes for the program name.
extern const char* const USAGE_TEXT;
// Writes the help text with program_name() in every hole.
void print_usage(FILE* stream);

}  // namespace ozarn
