// The compressors ozarn-packgauge knows: how to find each, ask its version,
// and run it at a level to compress and to restore.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "packgauge/options.h"

namespace ozarn::gauge {

enum class PeerKind { archiver, stream, helper };

struct Peer {
  const char* name;
  const char* program;
  PeerKind kind;
  const char* extension;                 // of the output file
  std::vector<const char*> version_args;
  int min_level, max_level;
  std::vector<int> default_levels;
};

const std::vector<Peer>& peers();
const Peer* peer_by_name(const std::string& name);
// "ozarn, zip, ..." (the compressors, not the helpers).
std::string peer_names();

// Where ozarn is: $OZARN_BIN when executable (a bare name along the PATH),
// else beside this program's executable file, else on PATH; empty when
// nowhere.
std::string find_ozarn();
// The path of the peer's program, or empty when it is not installed.
std::string locate(const Peer& peer);
// The first line of its version output that names a version, or nothing.
std::optional<std::string> version_line(const Peer& peer, const std::string& path);

// The commands of one run.  Archivers get the names, relative to cwd; stream
// compressors read input and write output (compress) and the reverse.
struct RunPlan {
  std::vector<std::vector<std::string>> compress;  // ozarn with several inputs: -c, then -a
  std::vector<std::string> decompress;
};
// tool = located path of the peer; helper = unzip for zip.
RunPlan plan_run(const Peer& peer, const std::string& tool, const std::string& helper, int level,
                 const std::vector<std::string>& names, const std::string& output, const std::string& restore_dir);

// tools mode.
int run_tools(const GaugeOptions& opts);

}  // namespace ozarn::gauge
