// The input trees of bench and bch: where they lie, how large they are, and
// whether a restored copy gives them back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ozarn::gauge {

// Inputs as the tools see them: names relative to one directory.
struct InputSet {
  std::string dir;                 // absolute
  std::vector<std::string> names;  // relative to dir
  uint64_t bytes = 0;              // regular-file bytes below them
  uint64_t files = 0;
};

// Resolves the paths; inputs with different parent directories (or the
// same name twice) are copied below stage_dir first.  false after a
// message (a path that cannot be read, a failed copy).
bool prepare_inputs(const std::vector<std::string>& paths, const std::string& stage_dir, InputSet& out);

class WorkDir;
// Makes the working directory and prepares the inputs in it; false after a
// message (the program ends here when an interrupt came meanwhile).
bool open_work(const std::vector<std::string>& paths, WorkDir& work, InputSet& out);

// true when every regular file below the inputs is a regular file with the
// same bytes at the same place below restored_dir.  Symbolic links and other
// special files are not compared (not every tool keeps them).
bool same_files(const InputSet& in, const std::string& restored_dir);
// true when both files hold the same bytes.
bool same_file_bytes(const std::string& a, const std::string& b);

}  // namespace ozarn::gauge
