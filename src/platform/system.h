// The rest of what the program asks of the system: the process, the
// environment, processors, the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace ozarn::os {

uint64_t process_id();
// Processors online (at least 1).
unsigned processor_count();

// setenv(name, value, 1) / unsetenv(name); 0 or -1.
int set_env(const char* name, const char* value);
int unset_env(const char* name);

// Whether the stream goes to a terminal, and its width in columns (0 when
// unknown).
bool is_terminal(FILE* f);
// The stream passes bytes unchanged (no line-end translation); 0 or -1.
int set_binary(FILE* f);
int terminal_width(FILE* f);

// Where the allocator has such settings: free heap up to trim bytes is
// kept, grown by pad bytes at a time, and blocks above map_above bytes are
// mapped on their own.
void tune_allocator(int trim, int pad, int map_above);

// Calendar time in UTC of seconds since 1970 (gmtime_r), and back (timegm:
// -1 when it cannot be formed).
bool utc_time(int64_t t, std::tm* out);
int64_t utc_seconds(std::tm* tm);

// A stream writing into memory; close_memory_stream ends it and hands over
// what was written (a buffer to free with std::free, and its length).
FILE* open_memory_stream(char** buffer, size_t* length);
void close_memory_stream(FILE* f, char** buffer, size_t* length);

}  // namespace ozarn::os
