// Where the companion's results go: a file named on the command line (the
// bench chart), written as every output file of ozarn is, and standard
// output, whose failure is an I/O error like any other.
#pragma once

#include <string>

namespace ozarn::gauge {

// Checks, before any work, that path can be written at the end without
// touching it now: a symbolic link is followed to the file it names, which
// must be absent or a regular file (a directory, device, FIFO or socket is
// refused) in a writable directory.  false after a message.
bool output_path_writable(const std::string& path);
// Writes text to the file path names (through a symbolic link, which stays)
// by a temporary file beside it, renamed into place only when complete and
// on stable storage; what is there is checked again first and never
// replaced when it is no regular file.  false after a message.
bool write_file_replacing(const std::string& path, const std::string& text);

// The run's status once everything it printed has reached standard output:
// when a write or the final flush failed, one message and 2 (unless status
// is already worse).
int finish_standard_output(int status);

}  // namespace ozarn::gauge
