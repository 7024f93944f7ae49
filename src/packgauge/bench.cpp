/*
 * Measures compressors against each other on one set of inputs. plan_jobs turns the tools found
 * and the levels wanted into a list of jobs; run_one takes each job through compressing, restoring
 * and comparing, and returns a BenchRun. run_bench owns the working directory that the jobs share,
 * builds one tarball there for the stream compressors, and runs the jobs one after another, since
 * they reuse the same file names. When the directory is gone it sorts the runs and prints them as
 * a table or JSON, then draws the chart if one was asked for.
 */
#include "packgauge/bench.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>

#include "common/diag.h"
#include "common/file.h"
#include "packgauge/archive_list.h"
#include "packgauge/json.h"
#include "packgauge/messages.h"
#include "packgauge/output.h"
#include "packgauge/peers.h"
#include "packgauge/process.h"
#include "packgauge/svg.h"
#include "packgauge/tree.h"

namespace fs = std::filesystem;

namespace ozarn::gauge {

namespace {

constexpr char BENCH_TITLE[] = "%" PRIu64 " files, %" PRIu64 " bytes; ratio = input bytes / output bytes\n";
constexpr char BENCH_HEADING[] = "%-6s %5s %12s %7s %7s %8s %8s %8s %8s %8s  %s\n";
constexpr char BENCH_ROW[] = "%-6s %5s %12" PRIu64 " %7s %7s %8.3f %8.3f %8.1f %8.1f %8.1f  %s\n";
// The widths of BENCH_ROW with strings throughout, so that dashes can stand in for the numbers of
// a failed run.
constexpr char BENCH_FAILED[] = "%-6s %5s %12s %7s %7s %8s %8s %8s %8s %8s  %s\n";

struct Job {
  // Points into the list that peers() returns, which must outlive the jobs.
  const Peer* peer;
  std::string tool, helper;
  int level;
};

std::string level_label(const Peer& p, int level) {
  // Level 6 gives "-m6" for arj and "-6" for the others.
  return (std::string(p.name) == "arj" ? "-m" : "-") + std::to_string(level);
}

// Decimal megabytes: 50000000 bytes in 2 s give 25. A time of 0 gives 0, not a division by zero.
double mb_per_s(uint64_t bytes, double s) { return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0; }

uint64_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  // An unreadable size counts as 0, for which ratio_of returns nothing.
  return ec ? 0 : n;
}

// The jobs to run, with one line for each tool that is skipped.
std::vector<Job> plan_jobs(const GaugeOptions& opts, bool* ozarn_missing) {
  std::vector<Job> jobs;
  std::string tar = find_program("tar"), unzip = find_program("unzip");
  bool tar_told = false;
  for (const auto& peer : peers()) {
    if (peer.kind == PeerKind::helper) continue;
    // This filter comes before the search for the program, so a tool left out of --tools is never
    // reported missing, and ozarn is required only when it is wanted.
    if (!opts.tools.empty() && std::find(opts.tools.begin(), opts.tools.end(), peer.name) == opts.tools.end())
      continue;
    std::string tool = locate(peer);
    if (tool.empty()) {
      if (std::string(peer.name) == "ozarn") {
        *ozarn_missing = true;
        continue;
      }
      report(MSG_TOOL_MISSING, peer.name);
      continue;
    }
    std::string helper;
    if (std::string(peer.name) == "zip") {
      if (unzip.empty()) {
        report(MSG_TOOL_MISSING, "unzip (to restore zip archives)");
        continue;
      }
      helper = unzip;
    }
    if (peer.kind == PeerKind::stream && tar.empty()) {
      // Several stream compressors may need tar; the flag keeps this to one message.
      if (!tar_told) report(MSG_NO_TAR);
      tar_told = true;
      continue;
    }
    // One list serves every tool, so --levels 1,9 with two tools makes up to four jobs. A level
    // outside a tool's range drops that job only.
    const std::vector<int>& levels = opts.levels.empty() ? peer.default_levels : opts.levels;
    for (int level : levels) {
      if (level < peer.min_level || level > peer.max_level) {
        report(MSG_LEVEL_SKIPPED, peer.name, level, peer.min_level, peer.max_level);
        continue;
      }
      jobs.push_back({&peer, tool, helper, level});
    }
  }
  return jobs;
}

BenchRun run_one(const Job& job, const InputSet& in, const WorkDir& work, const std::string& tarball) {
  BenchRun run;
  run.tool = job.peer->name;
  run.level = job.level;
  std::string output = work / (std::string("out.") + job.peer->extension);
  std::string restore = work / "restore";
  std::string log = work / "log";
  std::error_code ec;
  fs::create_directories(restore, ec);
  RunPlan plan = plan_run(*job.peer, job.tool, job.helper, job.level, in.names, output, restore);
  bool stream = job.peer->kind == PeerKind::stream;
  for (const auto& argv : plan.compress) {
    // A stream compressor gets the tarball as input and its output is captured in a file; an
    // archiver is given the names and writes the archive itself. The time for a stream compressor
    // therefore leaves out the making of the tarball.
    Command c{argv, in.dir, stream ? tarball : "", stream ? output : "", log};
    CommandResult r = run_command(c);
    run.compress_s += r.seconds;
    // The commands run one after another, so their times add up but the peak is the largest single
    // one: 300 and 500 KiB give 500.
    run.compress_peak_kib = std::max(run.compress_peak_kib, r.peak_kib);
    if (!r.started || r.status != 0) {
      run.failure = "compression failed (status " + std::to_string(r.status) + ")";
      break;
    }
  }
  if (run.failure.empty()) {
    run.bytes = size_of(output);
    std::string restored = work / "restored.tar";
    Command d{plan.decompress, work.path(), stream ? output : "", stream ? restored : "", log};
    CommandResult r = run_command(d);
    run.decompress_s = r.seconds;
    run.decompress_peak_kib = r.peak_kib;
    if (!r.started || r.status != 0) {
      run.failure = "restoring failed (status " + std::to_string(r.status) + ")";
    } else {
      // A stream must give back the tarball byte for byte; an archiver's restored tree is compared
      // with the input files. If restoring fails, verified stays false.
      run.verified = stream ? same_file_bytes(tarball, restored) : same_files(in, restore);
    }
    if (run.tool == "ozarn") {
      // Read even when restoring failed. If the headers cannot be read, parity stays unset and is
      // shown as "-" or null.
      if (auto s = summarise_archive_file(output)) run.parity = s->parity;
    }
    fs::remove(restored, ec);
  }
  if (!run.failure.empty() && !interrupted()) {
    // The tool's own messages explain the failure.
    File f = open_file(log.c_str(), "rb");
    char line[512];
    // Shows at most five reads of up to 511 characters, so a longer line uses up more than one of
    // them.
    for (int n = 0; f && n < 5 && std::fgets(line, sizeof line, f.get()); ++n) std::fputs(line, err_stream());
  }
  // The next level of the same tool uses the same names. An archive left here could be added to,
  // as zip does with an existing file, and old restored files could hide a missing one.
  fs::remove(output, ec);
  remove_tree(restore);
  return run;
}

std::string percent(std::optional<uint64_t> part, uint64_t whole) {
  // No parity known and an empty archive both give a dash; 50 of 1000 gives "5.0%".
  if (!part || whole == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * static_cast<double>(*part) / static_cast<double>(whole));
  return buf;
}

}  // namespace

int run_bench(const GaugeOptions& opts) {
  InterruptGuard guard;
  // Checked first, so that a bad chart path is refused before any long measurement.
  if (!opts.svg.empty() && !output_path_writable(opts.svg)) return 2;
  bool ozarn_missing = false;
  std::vector<Job> jobs = plan_jobs(opts, &ozarn_missing);
  if (ozarn_missing) {
    report(MSG_NO_OZARN);
    return 2;
  }
  if (jobs.empty()) {
    report(MSG_NOTHING_TO_RUN);
    return 2;
  }
  std::vector<BenchRun> runs;
  InputSet in;
  int status = 0;
  {
    WorkDir work;
    if (!open_work(opts.paths, work, in)) return 2;
    std::string tarball = work / "input.tar";
    if (std::any_of(jobs.begin(), jobs.end(), [](const Job& j) { return j.peer->kind == PeerKind::stream; })) {
      // tar is known to exist here, since plan_jobs makes stream jobs only when it was found. The
      // "--" keeps an input name that begins with a dash from being read as an option.
      std::vector<std::string> argv = {find_program("tar"), "-cf", tarball, "--"};
      argv.insert(argv.end(), in.names.begin(), in.names.end());
      CommandResult r = run_command({argv, in.dir, "", "", ""});
      if (!r.started || r.status != 0) {
        if (!interrupted()) report(MSG_RUN_FAILED, "tar", r.status);
        end_if_interrupted();
        return 2;
      }
    }
    for (size_t i = 0; i < jobs.size() && !interrupted(); ++i) {
      report(MSG_PROGRESS, i + 1, jobs.size(), jobs[i].peer->name, level_label(*jobs[i].peer, jobs[i].level).c_str());
      BenchRun run = run_one(jobs[i], in, work, tarball);
      if (!run.failure.empty() && !interrupted()) {
        report(MSG_DAMAGED, (run.tool + " " + level_label(*jobs[i].peer, run.level)).c_str(), run.failure.c_str());
        status = 2;
      }
      if (!run.failure.empty() || !run.verified) status = std::max(status, run.failure.empty() ? 3 : 2);
      runs.push_back(std::move(run));
    }
  }  // the working directory is gone here, also after an interrupt
  if (interrupted()) report(MSG_INTERRUPTED);
  end_if_interrupted();

  // Runs that worked come first, smallest output first; ties keep the job order. A failed
  // compression has bytes 0 and would otherwise lead the table.
  std::stable_sort(runs.begin(), runs.end(), [](const BenchRun& a, const BenchRun& b) {
    if (a.failure.empty() != b.failure.empty()) return a.failure.empty();
    return a.bytes < b.bytes;
  });
  std::vector<std::string> rows;
  std::vector<ChartPoint> points;
  if (!opts.json) {
    say(BENCH_TITLE, in.files, in.bytes);
    say(BENCH_HEADING, "tool", "level", "bytes", "ratio", "parity", "comp_s", "decomp_s", "comp_MBs", "dec_MBs",
        "peak_MiB", "verified");
  }
  for (const auto& r : runs) {
    const Peer& peer = *peer_by_name(r.tool);
    std::string level = level_label(peer, r.level);
    // A failed run gets no ratio, which also keeps it out of the chart below.
    auto ratio = r.failure.empty() ? ratio_of(in.bytes, r.bytes) : std::nullopt;
    // Both speeds count input bytes, not compressed ones, so they can be compared across tools
    // whatever their ratio.
    double cs = mb_per_s(in.bytes, r.compress_s), ds = mb_per_s(in.bytes, r.decompress_s);
    if (opts.json) {
      JsonObject o;
      o.add_string("tool", r.tool).add("level", json_number(uint64_t(r.level))).add_string("flag", level);
      o.add("bytes", r.failure.empty() ? json_number(r.bytes) : json_null()).add("ratio", json_optional(ratio));
      o.add("parity_bytes", json_optional(r.parity));
      o.add("compress_s", json_number(r.compress_s)).add("decompress_s", json_number(r.decompress_s));
      o.add("compress_mb_s", json_number(cs)).add("decompress_mb_s", json_number(ds));
      o.add("compress_peak_kib", json_number(uint64_t(r.compress_peak_kib)));
      o.add("decompress_peak_kib", json_number(uint64_t(r.decompress_peak_kib)));
      o.add("verified", json_bool(r.verified));
      if (!r.failure.empty()) o.add_string("failure", r.failure);
      rows.push_back(o.str());
    } else if (!r.failure.empty()) {
      say(BENCH_FAILED, r.tool.c_str(), level.c_str(), "-", "-", "-", "-", "-", "-", "-", "-", r.failure.c_str());
    } else {
      // The memory column is the compression peak, with 2048 KiB shown as 2.0; the peak for
      // restoring appears only in the JSON.
      say(BENCH_ROW, r.tool.c_str(), level.c_str(), r.bytes, ratio_text(ratio).c_str(),
          percent(r.parity, r.bytes).c_str(), r.compress_s, r.decompress_s, cs, ds,
          static_cast<double>(r.compress_peak_kib) / 1024.0, r.verified ? "yes" : "NO");
    }
    if (ratio && r.compress_s > 0) points.push_back({r.tool + " " + level, r.tool, cs, *ratio});
  }
  if (opts.json) {
    JsonObject input;
    input.add("files", json_number(in.files)).add("bytes", json_number(in.bytes));
    say("%s\n", JsonObject().add_string("mode", "bench").add("input", input.str()).add("runs", json_array(rows)).str().c_str());
  }
  // The results are already printed at this point, so a chart that cannot be written changes only
  // the exit status.
  if (!opts.svg.empty()) {
    char title[160];
    std::snprintf(title, sizeof title, "Ratio against compression speed (%" PRIu64 " files, %.1f MB)", in.files,
                  static_cast<double>(in.bytes) / 1e6);
    if (!write_file_replacing(opts.svg, render_chart(points, title))) status = 2;
  }
  return status;
}

}  // namespace ozarn::gauge
