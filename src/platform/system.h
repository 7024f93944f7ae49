// The rest of what the program asks of the system: the process, the
// environment, processors, the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ozarn::os {

uint64_t process_id();
// The absolute path of the running program's executable file, from the
// system (links resolved); empty when it does not tell.
std::string executable_path();
// Processors online (at least 1).
unsigned processor_count();

// setenv(name, value, 1) / unsetenv(name); 0 or -1.
int set_env(const char* name, const char* value);
int unset_env(const char* name);

// Whether the stream goes to a terminal, and its width in columns (0 when
// unknown).
bool is_terminal(FILE* f);
int terminal_width(FILE* f);

// A stream writing into memory; close_memory_stream ends it and hands over
// what was written (a buffer to free with std::free, and its length).
FILE* open_memory_stream(char** buffer, size_t* length);
void close_memory_stream(FILE* f, char** buffer, size_t* length);

}  // namespace ozarn::os
