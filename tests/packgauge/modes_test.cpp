// ozarn-packgauge run as a user would: exit statuses and messages, list and
// scan on archives made by the real tools, bench and bch on a tiny tree with
// their figures checked against archives the test makes itself, the chart,
// and cleaning up after an interrupt.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "gauge_support.h"

namespace {

using gauge_test::flat_objects;
using gauge_test::run_gauge;
using gauge_test::sh;
using gauge_test::sh_output;
using gauge_test::size_of;
using ozarn_test::TempDir;

namespace fs = std::filesystem;

// Entries of dir whose names start with prefix.
size_t leftovers(const std::string& dir, const std::string& prefix) {
  // Only direct entries are looked at, not those in subdirectories. An empty prefix matches every
  // name, so leftovers(dir, "") counts the whole directory; the interrupt test uses that to ask
  // for an empty one.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) ++n;
  return n;
}

// Each row is one run in the same directory. The statuses fall into groups: 0 for help, 1 for a
// command line that makes no sense, 2 for a path that cannot be read or written, 3 for a file that
// opens but is not an archive.
TEST(Gauge, UsageAndBadInput) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  ozarn_test::write_file(dir / "plain.txt", std::string("not an archive\n"));
  // Named as the chart's path in one row below. It must stay empty throughout, so a refused chart
  // may not leave a half-written file in it.
  ozarn_test::make_dir(dir / "ro");
  struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // a part of the message; "" for none
  } cases[] = {
      {{}, 1, "ozarn-packgauge: no mode given"},
      {{"--help"}, 0, ""},
      {{"bench", "-h"}, 0, ""},
      {{"frobnicate"}, 1, "ozarn-packgauge: unknown mode 'frobnicate'"},
      {{"scan", "--tools", "xz"}, 1, "ozarn-packgauge: unknown option '--tools' for scan"},
      {{"list", "-x", "a"}, 1, "unknown option '-x' for list"},
      {{"bench"}, 1, "ozarn-packgauge: bench needs at least one path"},
      {{"bench", "--tools", "xz,pkzip", "."}, 1, "unknown tool 'pkzip'"},
      {{"bench", "--levels", "1,x", "."}, 1, "bad level 'x'"},
      {{"bench", "--svg"}, 1, "option --svg needs a value"},
      {{"list"}, 1, "list needs at least one path"},
      {{"list", "missing.ozarn"}, 2, "ozarn-packgauge: cannot open missing.ozarn"},
      {{"list", "plain.txt"}, 3, "ozarn-packgauge: plain.txt is not an ozarn archive"},
      {{"scan", "missing"}, 2, "ozarn-packgauge: cannot read missing"},
      {{"bench", "--svg", "plain.txt/chart.svg", "plain.txt"}, 2,
       "ozarn-packgauge: cannot write plain.txt/chart.svg: Not a directory"},
      {{"bench", "--svg", "nodir/chart.svg", "plain.txt"}, 2, "cannot write nodir/chart.svg"},
      {{"bench", "--svg", "ro", "plain.txt"}, 2, "cannot write ro: Is a directory"},
      {{"bch", "missing"}, 2, "cannot read missing"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // TMPDIR points into the test's own directory, so that a working directory left behind by a
    // run would show up in the leftovers check below.
    auto r = run_gauge(c.args, dir.path(), {"TMPDIR=" + dir.path()});
    EXPECT_EQ(r.status, c.status);
    if (*c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Help that was asked for goes to standard output; after a usage error the same text goes to
    // standard error, next to the message.
    if (c.status == 0) {
      EXPECT_NE(r.out.find("Usage: ozarn-packgauge MODE"), std::string::npos);
    }
    if (c.status == 1) {
      EXPECT_NE(r.err.find("Usage: ozarn-packgauge MODE"), std::string::npos);
    }
    EXPECT_EQ(leftovers(dir.path(), "ozarn-packgauge."), 0u);
    EXPECT_TRUE(fs::is_empty(dir / "ro"));
  }
}

// The launcher in front: the same program, the same answers.
TEST(Gauge, StartedAsOzarnRatio) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  // The direct run gives the expected text, so the launcher's output is compared byte for byte and
  // not just searched for a few fields.
  auto direct = run_gauge({"tools", "--json"}, dir.path());
  auto launched = ozarn_test::run_ozarn({"ratio", "tools", "--json"}, dir.path());
  EXPECT_EQ(launched.status, 0);
  EXPECT_EQ(launched.out, direct.out);
  auto tools = flat_objects(launched.out);
  // An ASSERT, because tools[0] below would be out of range on an empty list.
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0]["name"], "ozarn");
  EXPECT_EQ(tools[0]["path"], OZARN_BINARY);
  auto help = ozarn_test::run_ozarn({"ratio", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("bench PATH..."), std::string::npos);
}

// A bare name in OZARN_BIN is looked up along the PATH, and ozarn is then
// taken from beside this program: an ozarn left in the current directory
// (by an extracted archive, say) is never the one run.
TEST(Gauge, OzarnNeverTakenFromTheCurrentDirectory) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  // The script leaves a file named planted-ran in the directory it is started in, which makes a
  // wrong choice visible even if the run otherwise looks normal.
  ozarn_test::write_file(dir / "ozarn", std::string("#!/bin/sh\ntouch planted-ran\n"));
  ::chmod((dir / "ozarn").c_str(), 0755);
  gauge_test::make_tree(dir.path(), "t", 1);
  for (const char* bin : {"ozarn", "OZARN_BIN"}) {
    SCOPED_TRACE(bin);
    // The PATH given here has no entry for the current directory, so the planted ozarn can be
    // reached only by a lookup that goes outside the PATH.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir.path(),
                                    std::string(bin) == "ozarn" ? "OZARN_BIN=ozarn" : "OZARN_BIN"};
    auto r = run_gauge({"tools", "--json"}, dir.path(), env);
    EXPECT_EQ(r.status, 0);
    auto tools = flat_objects(r.out);
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools[0]["path"], OZARN_BINARY);
    // A mode that works on files is tried as well as the listing: the path reported by tools is
    // one check, the absence of planted-ran after both runs is the other.
    auto b = run_gauge({"bch", "t"}, dir.path(), env);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(fs::exists(dir / "planted-ran"));
  }
}

TEST(Gauge, ToolsFoundOrNot) {
  SKIP_ON_WINDOWS("symbolic links to the host's tools");
  TempDir dir;
  ozarn_test::make_dir(dir / "bin");
  ASSERT_EQ(symlink("/usr/bin/gzip", (dir / "bin/gzip").c_str()), 0);
  // The division binds tighter than the plus, so this is "PATH=" followed by the full path of bin.
  // With gzip as the only entry there, other tools installed on the host must be reported as not
  // found.
  auto r = run_gauge({"tools", "--json"}, dir.path(), {"PATH=" + dir / "bin"});
  EXPECT_EQ(r.status, 0);
  std::string version = sh_output(dir.path(), "gzip --version | head -n 1");
  for (auto& t : flat_objects(r.out)) {
    SCOPED_TRACE(t["name"]);
    if (t["name"] == "gzip") {
      EXPECT_EQ(t["found"], "true");
      EXPECT_EQ(t["path"], dir / "bin/gzip");
      // The version field holds the first line without its line end, while the output of head
      // keeps it, hence the added newline.
      EXPECT_EQ(t["version"] + "\n", version);
    } else if (t["name"] == "ozarn") {
      EXPECT_EQ(t["found"], "true");  // beside the program
    } else {
      EXPECT_EQ(t["found"], "false");
      EXPECT_EQ(t["path"], "null");
    }
  }
}

// list: every figure against the archive file itself: its length is the
// header, every entry's 80 bytes, path and stored bytes, and the end marker.
TEST(Gauge, ListFromTheHeaders) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  // The return value is the sum of the file contents, which the entries' original sizes must add
  // up to at the end.
  uint64_t bytes = gauge_test::make_tree(dir.path(), "t");
  sh(dir.path(), std::string(OZARN_BINARY) + " -c -e 5 t t.ozarn > /dev/null");
  auto r = run_gauge({"list", "--json", "t.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto objects = flat_objects(r.out);
  ASSERT_EQ(objects.size(), 9u + 1);  // entries, then the total
  // Starts with the parts that belong to no entry: 16 bytes of header and 2 of end marker. An
  // entry with a 3-byte path and 100 stored bytes then adds 80 + 3 + 100 = 183.
  uint64_t length = 16 + 2, original = 0;
  // Stops before the last object, which is the total and has no path or stored size of its own to
  // add.
  for (size_t i = 0; i + 1 < objects.size(); ++i) {
    auto& e = objects[i];
    SCOPED_TRACE(e["path"]);
    length += 80 + e["path"].size() + std::stoull(e["stored"]);
    original += std::stoull(e["original"]);
    // A directory still counts towards the archive length above, but there is no file on disk to
    // compare its size with.
    if (e["directory"] == "true") continue;
    std::string disk = dir / e["path"];
    EXPECT_EQ(std::stoull(e["original"]), size_of(disk));
    // Level 5, chosen when the archive was made, is the code with t = 16; the bch test below holds
    // the same pairing in t_of.
    EXPECT_EQ(e["t"], "16");
    EXPECT_EQ(std::stoull(e["parity"]), std::stoull(e["stored"]) - std::stoull(e["payload"]));
  }
  EXPECT_EQ(length, size_of(dir / "t.ozarn"));
  EXPECT_EQ(original, bytes);
  EXPECT_EQ(std::stoull(objects.back()["archive_bytes"]), size_of(dir / "t.ozarn"));
  // The table shows the same totals.
  auto table = run_gauge({"list", "t.ozarn"}, dir.path());
  EXPECT_NE(table.out.find("total (9 entries, " + std::to_string(size_of(dir / "t.ozarn")) + " bytes)"),
            std::string::npos);
  // The line end straight after the number ties the match to the last column of a row, so the same
  // digits elsewhere in the table do not count.
  EXPECT_NE(table.out.find(" " + objects.back()["parity"] + "\n"), std::string::npos);

  // Cut inside the fourth entry: the first entries, the reason, status 3.
  auto data = ozarn_test::read_file(dir / "t.ozarn");
  data.resize(data.size() / 2);
  ozarn_test::write_file(dir / "cut.ozarn", data);
  auto cut = run_gauge({"list", "cut.ozarn"}, dir.path());
  EXPECT_EQ(cut.status, 3);
  EXPECT_NE(cut.err.find("ozarn-packgauge: cut.ozarn: "), std::string::npos) << cut.err;

  // The first path length flipped to 0 reads as an end marker with every
  // entry still behind it: damage, not an empty archive.
  data = ozarn_test::read_file(dir / "t.ozarn");
  // Offsets 16 and 17 come right after the 16-byte header, the place where an archive without
  // entries has its 2-byte end marker.
  data[16] = data[17] = 0;
  ozarn_test::write_file(dir / "early.ozarn", data);
  auto early = run_gauge({"list", "early.ozarn"}, dir.path());
  EXPECT_EQ(early.status, 3);
  EXPECT_NE(early.err.find("ozarn-packgauge: early.ozarn: an end marker before the last entries"), std::string::npos)
      << early.err;
}

TEST(Gauge, ScanRanksByRatioAndGoesOnAfterDamage) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  gauge_test::make_tree(dir.path(), "t");
  ozarn_test::make_dir(dir / "s");
  // Most names say nothing about the format or mislead, as with an xz file called a.data, so files
  // have to be recognised by content. The plain tar and the symbolic link must give no row, and
  // x.lz shows that subdirectories are searched.
  sh(dir.path(),
     std::string(OZARN_BINARY) + " -c t s/backup.bin > /dev/null && tar -cf t.tar t && xz -9 -c t.tar > s/a.data && "
     "gzip -1 -c t.tar > s/b && bzip2 -c t.tar > s/c && cp t.tar s/plain.tar && "
     "head -c 3000 s/backup.bin > s/cut.ozarn && ln -s ../s/a.data s/link.xz && mkdir s/deeper && "
     "lzip -c t.tar > s/deeper/x.lz");
  auto r = run_gauge({"scan", "--json", "s"}, dir.path());
  // One damaged file decides the status of the whole scan, although the other files are still
  // reported.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("ozarn-packgauge: s/cut.ozarn: "), std::string::npos);
  auto rows = flat_objects(r.out);
  ASSERT_EQ(rows.size(), 6u + 1);  // five recognised, the damaged one, the total
  // Best ratio first (each against the real sizes), sizes unknown and damage last.
  double previous = 1e300;
  // The first four rows are the ozarn, xz, lzip and gzip files in whatever order their ratios
  // give. The huge starting value of previous lets the first one pass.
  for (size_t i = 0; i < 4; ++i) {
    auto& row = rows[i];
    SCOPED_TRACE(row["path"]);
    double ratio = std::stod(row["ratio"]);
    EXPECT_LE(ratio, previous);
    previous = ratio;
    EXPECT_EQ(std::stoull(row["stored"]), size_of(dir / row["path"]));
    // An ozarn archive counts the contents of its files only. The others were made from t.tar, so
    // their original size includes the tar headers and padding and is larger.
    uint64_t want = row["format"] == "ozarn" ? std::stoull(sh_output(dir.path(), "find t -type f -printf '%s\\n' | awk '{s += $1} END {print s}'"))
                                             : size_of(dir / "t.tar");
    EXPECT_EQ(std::stoull(row["original"]), want);
  }
  // bzip2 does not record the size of its data, so there is no ratio to rank it by and it comes
  // after the files that have one.
  EXPECT_EQ(rows[4]["path"], "s/c");
  EXPECT_EQ(rows[4]["ratio"], "null");
  EXPECT_EQ(rows[5]["path"], "s/cut.ozarn");
  EXPECT_TRUE(rows[5]["status"].starts_with("damaged: "));
  // The table lists them in the same order.
  auto table = run_gauge({"scan", "s"}, dir.path());
  size_t at = 0;
  for (size_t i = 0; i < 6; ++i) {
    // Each search starts where the previous row was found, so a row out of order is not found at
    // all. The newline and the space make sure the path is a whole first column.
    size_t next = table.out.find("\n" + rows[i]["path"] + " ", at);
    EXPECT_NE(next, std::string::npos) << rows[i]["path"];
    at = next;
  }
}

// bench on a tiny tree: each tool's bytes are what the tool itself writes.
TEST(Gauge, BenchSizesAreTheToolsOwn) {
  SKIP_ON_WINDOWS("the host's compressors");
  TempDir dir;
  uint64_t bytes = gauge_test::make_tree(dir.path(), "t");
  // Four tools at two levels make the 8 runs counted below and in the progress line.
  auto r = run_gauge({"bench", "--json", "--tools", "ozarn,gzip,zip,xz", "--levels", "1,6", "--svg", "chart.svg", "t"},
                     dir.path(), {"TMPDIR=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[1/8] ozarn -1"), std::string::npos);
  auto runs = flat_objects(r.out);
  ASSERT_EQ(runs.size(), 1u + 8);  // the input, then the runs
  EXPECT_EQ(std::stoull(runs[0]["bytes"]), bytes);
  uint64_t previous = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    auto& run = runs[i];
    SCOPED_TRACE(run["tool"] + run["flag"]);
    EXPECT_EQ(run["verified"], "true");
    uint64_t got = std::stoull(run["bytes"]);
    // The runs come sorted by size, smallest first, and not in the order they were made; the
    // progress line above shows ozarn -1 as the first one made.
    EXPECT_GE(got, previous);
    previous = got;
    std::string l = run["level"], cmd;
    if (run["tool"] == "ozarn") cmd = std::string(OZARN_BINARY) + " -c -" + l + " t x > /dev/null";
    if (run["tool"] == "zip") cmd = "zip -q -r -y -" + l + " x t";
    if (run["tool"] == "gzip") cmd = "tar -cf - t | gzip -" + l + " -c > x";
    if (run["tool"] == "xz") cmd = "tar -cf - t | xz -" + l + " -c > x";
    // Old output goes first, since zip would update an existing x.zip instead of starting afresh.
    // zip also adds .zip to a name without an extension, so its file is renamed to x for the size
    // check.
    sh(dir.path(), "rm -f x x.zip && " + cmd + " && { [ -f x ] || mv x.zip x; }");
    EXPECT_EQ(got, size_of(dir / "x"));
    // Compares two truth values: parity must be given for ozarn and must be null for the other
    // tools.
    EXPECT_EQ(run["parity_bytes"] != "null", run["tool"] == "ozarn");
  }
  auto chart = ozarn_test::read_file(dir / "chart.svg");
  std::string svg(chart.begin(), chart.end());
  EXPECT_TRUE(svg.starts_with("<svg "));
  for (const char* label : {">ozarn -6<", ">xz -1<", ">zip -6<", ">gzip -1<", "MB/s", "polyline"})
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  EXPECT_EQ(leftovers(dir.path(), "ozarn-packgauge."), 0u);
  EXPECT_EQ(leftovers(dir.path(), ".ozarn-tmp-"), 0u);
}

TEST(Gauge, BenchSkipsMissingTools) {
  SKIP_ON_WINDOWS("symbolic links to the host's tools");
  TempDir dir;
  gauge_test::make_tree(dir.path(), "t", 2);
  ozarn_test::make_dir(dir / "bin");
  // tar is linked too, because gzip compresses a single stream and needs the tree packed first.
  for (const char* tool : {"tar", "gzip"})
    ASSERT_EQ(symlink((std::string("/usr/bin/") + tool).c_str(), (dir / "bin/" + tool).c_str()), 0);
  auto r = run_gauge({"bench", "--tools", "gzip,zstd,zip", "--levels", "9", "t"}, dir.path(),
                     {"PATH=" + dir / "bin", "TMPDIR=" + dir.path()});
  // Missing tools are only reported as long as one of those asked for can run; when none is left,
  // as in the second run below, the status is 2.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ozarn-packgauge: zstd not found, skipped\n"), std::string::npos);
  EXPECT_NE(r.err.find("ozarn-packgauge: zip not found, skipped\n"), std::string::npos);
  EXPECT_NE(r.out.find("gzip      -9 "), std::string::npos) << r.out;
  auto none = run_gauge({"bench", "--tools", "zstd", "t"}, dir.path(), {"PATH=" + dir / "bin"});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("ozarn-packgauge: no tool to run\n"), std::string::npos);
}

// bch: each level's archive is exactly the one ozarn writes at that level.
TEST(Gauge, BchFiguresAreTheRealArchives) {
  SKIP_ON_WINDOWS("the host's compressors");
  TempDir dir;
  gauge_test::make_tree(dir.path(), "t");
  auto r = run_gauge({"bch", "--json", "t"}, dir.path(), {"TMPDIR=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<gauge_test::Flat> levels;
  // Each level's list of codes aside, its fields are flat.
  std::string flat = std::regex_replace(r.out, std::regex(R"("codes": \[[^\]]*\])"), "\"codes\": 0");
  // Other objects in the output have no archive_bytes and are passed over, which leaves one object
  // per parity level.
  for (auto& o : flat_objects(flat))
    if (o.count("archive_bytes")) levels.push_back(o);
  ASSERT_EQ(levels.size(), 8u);
  // The value of t expected for levels 0 to 7. The last two are both 32, so t alone does not tell
  // them apart.
  const char* t_of[] = {"0", "1", "2", "4", "8", "16", "32", "32"};
  uint64_t base = 0;
  for (int e = 0; e < 8; ++e) {
    auto& l = levels[static_cast<size_t>(e)];
    SCOPED_TRACE(e);
    // bch was given no compression level, and its figures must equal archives made with -6.
    sh(dir.path(), std::string(OZARN_BINARY) + " -c -6 -e " + std::to_string(e) + " -y t x.ozarn > /dev/null");
    uint64_t real = size_of(dir / "x.ozarn");
    // Level 0 has no parity, so its size is the base for the rest and the loop has to begin with
    // it. The parity of a later level is simply what its archive has grown by.
    if (e == 0) base = real;
    EXPECT_EQ(std::stoull(l["archive_bytes"]), real);
    EXPECT_EQ(std::stoull(l["parity_bytes"]), real - base);
    EXPECT_EQ(l["header_parity_bytes"], l["parity_bytes"]);
    EXPECT_EQ(l["t"], t_of[e]);
  }
  auto table = run_gauge({"bch", "t"}, dir.path(), {"TMPDIR=" + dir.path()});
  // The row for level 4 with its t of 8, as in t_of[4].
  EXPECT_NE(table.out.find("-e 4    8 "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(levels[4]["archive_bytes"] + " "), std::string::npos);
  EXPECT_EQ(leftovers(dir.path(), "ozarn-packgauge."), 0u);
}

// Ctrl-C or a termination signal during a run: the working directory goes,
// and the program ends by that signal.
TEST(Gauge, InterruptRemovesTheWorkingDirectory) {
  SKIP_ON_WINDOWS("signals sent to a running program");
#ifndef _WIN32
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    gauge_test::make_tree(dir.path(), "t", 2);
    ozarn_test::make_dir(dir / "bin");
    // Used for nothing but TMPDIR, so whatever is found in it was put there by the program.
    ozarn_test::make_dir(dir / "tmp");
    // A compressor that takes its time.
    ozarn_test::write_file(dir / "bin/xz", std::string("#!/bin/sh\nexec sleep 30\n"));
    ::chmod((dir / "bin/xz").c_str(), 0755);
    std::string err = dir / "err";
    // Forked by hand because the test needs the process id to send a signal while the program is
    // still at work.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // _exit ends the child without running the exit handlers or flushing the buffers it copied
      // from the test program. Status 127 is a normal exit, so a failed start cannot pass for an
      // end by signal.
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      setenv("PATH", (dir / "bin:/usr/bin:/bin").c_str(), 1);
      setenv("TMPDIR", (dir / "tmp").c_str(), 1);
      if (!freopen(err.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout)) _exit(127);
      execl(OZARN_PACKGAUGE_BINARY, "ozarn-packgauge", "bench", "--tools", "xz", "--levels", "6", "t",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    bool running = false;
    // Waits for the progress line for at most 200 times 50 ms, about 10 seconds, and goes on as
    // soon as it appears.
    for (int i = 0; i < 200 && !running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto text = ozarn_test::read_file(err);
      running = std::string(text.begin(), text.end()).find("[1/1] xz -6") != std::string::npos;
    }
    // EXPECT and not ASSERT: if the line never came, the test must still go on to signal the child
    // and wait for it.
    EXPECT_TRUE(running);
    // Shows that the working directory existed before the signal; without this, finding nothing
    // afterwards would prove nothing.
    EXPECT_EQ(leftovers(dir / "tmp", "ozarn-packgauge."), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid, sig);
    int status = 0;
    // Blocks until the program has ended, so the checks below see the final state of tmp and of
    // the error file.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Ending by the signal itself is required; catching it and then exiting with an ordinary
    // status would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(leftovers(dir / "tmp", ""), 0u);
    auto text = ozarn_test::read_file(err);
    EXPECT_NE(std::string(text.begin(), text.end()).find("ozarn-packgauge: interrupted; working files removed\n"),
              std::string::npos);
  }
#endif
}

}  // namespace
