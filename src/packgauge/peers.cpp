/*
 * Keeps a fixed table of compression programs and turns its rows into things that can be run. A
 * row leads to a program path through locate, and that path feeds both the version probe and the
 * command lines built by plan_run. Nothing here runs a compression: plan_run only returns argument
 * lists, and the child processes started are the version probes. The tools mode walks the whole
 * table, helpers included, while look-up by name and the printed name list leave the helpers out.
 */
#include "packgauge/peers.h"

#include <cctype>
#include <cstdlib>

#include "common/diag.h"
#include "packgauge/json.h"
#include "packgauge/process.h"

namespace ozarn::gauge {

namespace {

// The heading and the rows must keep the same column widths, or the table no longer lines up.
constexpr char TOOLS_HEADING[] = "%-8s %-6s %-28s %s\n";
constexpr char TOOLS_ROW[] = "%-8s %-6s %-28s %s\n";
constexpr double VERSION_TIMEOUT_S = 5;

// Whether the line holds digits, a dot and digits ("1.23").
bool has_version_number(const std::string& line) {
  // Starting at 1 and stopping before the last character keeps both neighbours of the dot inside
  // the string; lines shorter than three characters never enter the loop.
  for (size_t i = 1; i + 1 < line.size(); ++i)
    if (line[i] == '.' && std::isdigit(static_cast<unsigned char>(line[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(line[i + 1])))
      return true;
  return false;
}

const char* kind_name(PeerKind k) {
  switch (k) {
    case PeerKind::archiver: return "archiver";
    case PeerKind::stream: return "stream";
    case PeerKind::helper: return "helper";
  }
  return "?";
}

std::string level_flag(const char* prefix, int level) { return prefix + std::to_string(level); }

}  // namespace

const std::vector<Peer>& peers() {
  // The numbers are the lowest level, the highest level and the default levels. Row order is the
  // order of the tools listing and of peer_names. The table is static, so pointers from
  // peer_by_name stay valid for the whole run.
  static const std::vector<Peer> table = {
      {"ozarn", "ozarn", PeerKind::archiver, "ozarn", {}, 0, 9, {0, 1, 6, 9}},
      {"zip", "zip", PeerKind::archiver, "zip", {"-v"}, 0, 9, {1, 6, 9}},
      {"arj", "arj", PeerKind::archiver, "arj", {}, 0, 4, {1, 4}},
      {"xz", "xz", PeerKind::stream, "xz", {"--version"}, 0, 9, {0, 6, 9}},
      {"gzip", "gzip", PeerKind::stream, "gz", {"--version"}, 1, 9, {1, 6, 9}},
      {"zstd", "zstd", PeerKind::stream, "zst", {"--version"}, 1, 19, {1, 3, 19}},
      {"bzip2", "bzip2", PeerKind::stream, "bz2", {"--version"}, 1, 9, {1, 9}},
      {"lzip", "lzip", PeerKind::stream, "lz", {"--version"}, 0, 9, {0, 6, 9}},
      {"tar", "tar", PeerKind::helper, "tar", {"--version"}, 0, 0, {}},
      {"unzip", "unzip", PeerKind::helper, "", {"-v"}, 0, 0, {}},
  };
  return table;
}

const Peer* peer_by_name(const std::string& name) {
  for (const auto& p : peers())
    if (name == p.name && p.kind != PeerKind::helper) return &p;
  return nullptr;
}

std::string peer_names() {
  std::string out;
  for (const auto& p : peers()) {
    if (p.kind == PeerKind::helper) continue;
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

std::string find_ozarn() {
  // A bare name in OZARN_BIN is a command name, looked up along the PATH,
  // never a file in the current directory.
  if (const char* bin = std::getenv("OZARN_BIN"); bin && *bin) {
    // A value that leads to no executable is not an error; the search goes on beside this program
    // and then along PATH.
    std::string found = find_program(bin);
    if (!found.empty()) return found;
  }
  std::string dir = own_directory();
  if (!dir.empty()) {
    std::string beside = find_program(dir + "/ozarn");
    if (!beside.empty()) return beside;
  }
  return find_program("ozarn");
}

std::string locate(const Peer& peer) {
  if (std::string(peer.name) == "ozarn") return find_ozarn();
  return find_program(peer.program);
}

std::optional<std::string> version_line(const Peer& peer, const std::string& path) {
  // An ozarn row without version arguments is not run at all. Another peer without them, such as
  // arj, is run bare and its output is searched.
  if (path.empty() || (peer.version_args.empty() && std::string(peer.name) == "ozarn")) return std::nullopt;
  std::vector<std::string> argv = {path};
  for (const char* a : peer.version_args) argv.emplace_back(a);
  std::string text = capture_output(argv, VERSION_TIMEOUT_S);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (has_version_number(line) && line.rfind("Copyright", 0) != 0) {
      // Trim decoration around the text ("*** ... ***") and blanks.
      size_t a = line.find_first_not_of(" *\t"), b = line.find_last_not_of(" *\t\r");
      // For " ** v1.2 **", a is 4 and b is 7, so the four characters "v1.2" remain.
      return a == std::string::npos ? line : line.substr(a, b - a + 1);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

RunPlan plan_run(const Peer& peer, const std::string& tool, const std::string& helper, int level,
                 const std::vector<std::string>& names, const std::string& output, const std::string& restore_dir) {
  RunPlan plan;
  std::string name = peer.name;
  if (name == "ozarn") {
    // Creation takes one input, then the archive; appending takes the archive first, then the
    // rest. Names a, b, c at level 6 give "-c -6 -y a out" and then "-a -6 out b c", which must
    // run in that order. names must not be empty, since front() is read unchecked.
    plan.compress.push_back({tool, "-c", level_flag("-", level), "-y", names.front(), output});
    if (names.size() > 1) {
      std::vector<std::string> append = {tool, "-a", level_flag("-", level), output};
      append.insert(append.end(), names.begin() + 1, names.end());
      plan.compress.push_back(append);
    }
    plan.decompress = {tool, "-d", "-y", output, restore_dir};
  } else if (name == "zip") {
    std::vector<std::string> c = {tool, "-r", "-q", "-y", level_flag("-", level), output};
    c.insert(c.end(), names.begin(), names.end());
    plan.compress.push_back(c);
    // zip only packs, so restoring needs the helper path; the other branches ignore helper.
    plan.decompress = {helper, "-q", output, "-d", restore_dir};
  } else if (name == "arj") {
    std::vector<std::string> c = {tool, "a", "-r", "-y", level_flag("-m", level), output};
    c.insert(c.end(), names.begin(), names.end());
    plan.compress.push_back(c);
    // The trailing slash makes arj take the argument as the destination directory.
    plan.decompress = {tool, "x", "-y", output, restore_dir + "/"};
  } else {
    // Stream compressors get no file names: names, output and restore_dir are unused here, and
    // whoever runs the plan must connect standard input and output to the files.
    plan.compress.push_back({tool, level_flag("-", level), "-c"});
    if (name == "zstd") plan.compress.back().push_back("-q");
    plan.decompress = {tool, "-d", "-c"};
    if (name == "zstd") plan.decompress.push_back("-q");
  }
  return plan;
}

int run_tools(const GaugeOptions& opts) {
  // JSON rows are gathered and printed as one object at the end, while text rows are printed as
  // each tool is probed.
  std::vector<std::string> rows;
  if (!opts.json) say(TOOLS_HEADING, "tool", "found", "path", "version");
  for (const auto& peer : peers()) {
    std::string path = locate(peer);
    auto version = version_line(peer, path);
    if (opts.json) {
      JsonObject o;
      o.add_string("name", peer.name).add("found", json_bool(!path.empty()));
      if (path.empty())
        o.add("path", json_null());
      else
        o.add_name("path", path);
      o.add("version", version ? json_string(*version) : json_null());
      o.add_string("kind", kind_name(peer.kind));
      rows.push_back(o.str());
    } else {
      say(TOOLS_ROW, peer.name, path.empty() ? "no" : "yes", path.empty() ? "-" : path.c_str(),
          version ? version->c_str() : "-");
    }
  }
  if (opts.json) say("%s\n", JsonObject().add_string("mode", "tools").add("tools", json_array(rows)).str().c_str());
  // A tool that is not installed is a normal finding, so it does not change the status.
  return 0;
}

}  // namespace ozarn::gauge
