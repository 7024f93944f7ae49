// Failures injected into whole runs: every mode runs in a forked child under
// two address-space limits and with one allocation failing at a random
// point.  Each run must either do exactly what the same run without the
// fault does, or end with status 2 and "out of memory", leaving no
// temporary file and no file that differs from what the run would have
// written (nothing partial).  A run that hangs is killed by an alarm and
// fails the test.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "cli/cli.h"
#include "common/diag.h"
#include "support/op_runner.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using ozarn_test::random_bytes;
using ozarn_test::read_file;
using ozarn_test::TempDir;
using ozarn_test::text_bytes;
using ozarn_test::write_file;

// A run that takes longer than this is taken for a hang.
constexpr unsigned HANG_SECONDS = 60;
// Allocations made to fail per mode and worker count.
constexpr int FAIL_POINTS = 6;

using Files = std::map<std::string, std::vector<uint8_t>>;

// Every regular file below root (relative path -> bytes).
// A recovery record holds the modification time of the archive file it was
// made of, which differs from run to run: its header packets (magic "OZRP",
// type 1, 80 bytes of payload) are compared without it and their checksum.
void without_archive_time(std::vector<uint8_t>& record) {
  constexpr size_t HEAD = 48, PAYLOAD = 80, TIME = 66;
  for (size_t at = 0; at + HEAD + PAYLOAD <= record.size(); ++at) {
    const uint8_t* p = record.data() + at;
    if (p[0] != 'O' || p[1] != 'Z' || p[2] != 'R' || p[3] != 'P' || p[4] != 1 || p[24] != PAYLOAD || p[25] || p[26] ||
        p[27])
      continue;
    std::fill(record.begin() + static_cast<long>(at + 32), record.begin() + static_cast<long>(at + HEAD), 0);
    std::fill(record.begin() + static_cast<long>(at + HEAD + TIME), record.begin() + static_cast<long>(at + HEAD + TIME + 8), 0);
  }
}

Files files_below(const std::string& root) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) {
      std::vector<uint8_t>& bytes = files[fs::relative(e.path(), root).string()] = read_file(e.path().string());
      if (e.path().extension() == ".ozrec") without_archive_time(bytes);
    }
  return files;
}

// The inputs every run reads: a tree of small random files and a large one
// (stored; decoded in pieces), texts (compressed) and a large one, their
// archive with a recovery record, and a damaged copy of the archive.  The
// archive stores the tree and has the texts appended: compressing the large
// random file would take seconds.  Recovery records of it take seconds too:
// the modes that write one have the small files alone (small.ozarn).
class Inputs {
 public:
  Inputs() {
    const std::string tree = dir_ / "tree", texts = dir_ / "texts";
    for (const std::string& d : {tree, tree + "/sub", texts}) ozarn_test::make_dir(d);
    for (int i = 0; i < 12; ++i) {
      write_file(tree + (i % 3 ? "/sub/r" : "/r") + std::to_string(i), random_bytes(small_size(i), 100 + i));
      write_file(texts + "/t" + std::to_string(i), text_bytes(3000 + 811 * static_cast<size_t>(i), 200 + i));
    }
    big_ = random_bytes(size_t{6} << 20, 7);
    write_file(tree + "/big.bin", big_);
    write_file(texts + "/log.txt", text_bytes(size_t{1} << 19, 8));
    write_file(dir_ / "extra.txt", text_bytes(50000, 9));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-c", "-0", tree, archive(), "--recovery", "5"}, {"-a", archive(), texts},
          {"-c", "-0", tree + "/sub", path("small.ozarn")}}) {
      const ozarn_test::RunResult made = ozarn_test::run_ozarn(args);
      if (made.status != 0) ADD_FAILURE() << "making the archive: " << made.err;
    }
    damage();
  }
  std::string path(const std::string& name) const { return dir_ / name; }
  std::string archive() const { return dir_ / "a.ozarn"; }

 private:
  static size_t small_size(int i) { return 1000 + 97 * static_cast<size_t>(i); }
  // Bit errors in the stored data of a small random file, beyond what its
  // code corrects, and a few the code corrects in the large file.
  void damage() {
    std::vector<uint8_t> bytes = read_file(archive());
    const std::vector<uint8_t> small = random_bytes(small_size(1), 101);
    flip_after(bytes, small, 24, 40);
    flip_after(bytes, big_, 3, 8000);
    write_file(dir_ / "bad.ozarn", bytes);
  }
  static void flip_after(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& data, int bits, size_t step) {
    auto at = std::search(bytes.begin(), bytes.end(), data.begin() + 64, data.begin() + 96);
    if (at == bytes.end()) {
      ADD_FAILURE() << "stored data not found in the archive";
      return;
    }
    const size_t base = static_cast<size_t>(at - bytes.begin());
    for (int b = 0; b < bits; ++b) bytes[base + static_cast<size_t>(b) * step / 8] ^= uint8_t(1u << (b % 8));
  }
  TempDir dir_;
  std::vector<uint8_t> big_;
};

Inputs* g_inputs = nullptr;

struct Mode {
  const char* name;
  // The arguments, for a run whose own folder is run.
  std::vector<std::string> (*args)(const Inputs&, const std::string& run);
  const char* archive_in_run;  // the run changes a copy of this input archive (null: none)
  bool same_output;     // its standard output is the same every time (no timings)
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode MODES[] = {
    {"create", [](const Inputs& in, const std::string& r) { return std::vector<std::string>{"-c", in.path("texts"), r + "/n.ozarn"}; }, nullptr, true},
    {"create_stored_record", [](const Inputs& in, const std::string& r) { return std::vector<std::string>{"-c", "-0", in.path("tree/sub"), r + "/n.ozarn", "--recovery", "10"}; }, nullptr, true},
    {"append", [](const Inputs& in, const std::string& r) { return std::vector<std::string>{"-a", r + "/a.ozarn", in.path("extra.txt")}; }, "a.ozarn", true},
    {"extract", [](const Inputs& in, const std::string& r) { return std::vector<std::string>{"-d", in.archive(), r + "/out"}; }, nullptr, true},
    {"test", [](const Inputs& in, const std::string&) { return std::vector<std::string>{"-t", in.archive()}; }, nullptr, true},
    {"test_damaged", [](const Inputs& in, const std::string&) { return std::vector<std::string>{"-t", in.path("bad.ozarn")}; }, nullptr, true},
    {"list", [](const Inputs& in, const std::string&) { return std::vector<std::string>{"-l", in.archive()}; }, nullptr, true},
    {"repair", [](const Inputs& in, const std::string& r) { return std::vector<std::string>{"-r", in.path("bad.ozarn"), r + "/out", "--time-budget", "1"}; }, nullptr, false},
    {"protect", [](const Inputs&, const std::string& r) { return std::vector<std::string>{"--protect", r + "/a.ozarn"}; }, "small.ozarn", true},
};

// What the child measured in its run without a fault.
struct Measured {
  uint64_t allocations = 0;
  uint64_t vm_before = 0, vm_peak = 0;  // bytes of address space
};

uint64_t vm_field(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10) << 10;
  return 0;
}

struct Fault {
  uint64_t address_space = 0;  // the limit above what the child holds at start; 0: none
  uint64_t fail_at = 0;        // the allocation of the run that fails; 0: none
};

struct Outcome {
  ozarn_test::Captured run;
  Files files;  // what the run's folder holds afterwards
};

// One run of mode with workers threads in a forked child, with fault.
Outcome run_child(const Mode& mode, unsigned workers, const Fault& fault, Measured* measured) {
  TempDir dir;
  if (mode.archive_in_run) fs::copy_file(g_inputs->path(mode.archive_in_run), dir / "a.ozarn");
  const std::vector<std::string> args = mode.args(*g_inputs, dir.path());
  auto* shared = static_cast<Measured*>(
      mmap(nullptr, sizeof(Measured), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  Outcome o;
  o.run = ozarn_test::run_with_file_limit(RLIM_INFINITY, [&] {
    alarm(HANG_SECONDS);
    setenv("OZARN_THREADS", std::to_string(workers).c_str(), 1);
    std::vector<std::string> words{"ozarn"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const uint64_t vm = vm_field("VmSize:");
    if (fault.address_space) {
      struct rlimit rl = {vm + fault.address_space, vm + fault.address_space};
      setrlimit(RLIMIT_AS, &rl);
    }
    const uint64_t first = ozarn_test::allocations_made();
    if (fault.fail_at) ozarn_test::fail_allocation_number(first + fault.fail_at);
    const int status = ozarn::run(static_cast<int>(words.size()), argv.data());
    // The allocation that fails is one of the run's, never one of the test's.
    ozarn_test::fail_allocation_number(0);
    if (shared != MAP_FAILED) *shared = {ozarn_test::allocations_made() - first, vm, vm_field("VmPeak:")};
    return status;
  });
  if (shared != MAP_FAILED) {
    if (measured) *measured = *shared;
    munmap(shared, sizeof(Measured));
  }
  o.files = files_below(dir.path());
  // Messages name the run's own folder.
  for (std::string* s : {&o.run.out, &o.run.err})
    for (size_t at; (at = s->find(dir.path())) != std::string::npos;) s->replace(at, dir.path().size(), "RUN");
  return o;
}

std::string describe(const Outcome& o) {
  std::string s = "status " + std::to_string(o.run.status) + "\nout: " + o.run.out + "\nerr: " + o.run.err + "files:";
  for (const auto& [name, bytes] : o.files) {
    uint32_t h = 2166136261u;  // FNV-1a, to tell contents apart
    for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
    s += " " + name + "(" + std::to_string(bytes.size()) + ", " + std::to_string(h) + ")";
  }
  return s;
}

// Empty when got is acceptable beside the run without a fault.
std::string judge(const Mode& mode, const Outcome& got, const Outcome& clean, const Files& before) {
  if (got.run.status == clean.run.status && got.files == clean.files &&
      (!mode.same_output || got.run.out == clean.run.out))
    return "";
  if (got.run.status == 128 + SIGALRM) return "hung";
  if (got.run.status != 2 || got.run.err.find("out of memory") == std::string::npos)
    return "neither the clean outcome nor out of memory";
  for (const auto& [name, bytes] : got.files) {
    if (fs::path(name).filename().string().rfind(".ozarn-tmp-", 0) == 0) return "temporary file " + name + " left";
    auto c = clean.files.find(name);
    auto b = before.find(name);
    if ((c == clean.files.end() || c->second != bytes) && (b == before.end() || b->second != bytes))
      return "file " + name + " is neither what it was nor what the run writes";
  }
  return "";
}

class Faults : public ::testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() { g_inputs = new Inputs; }
  static void TearDownTestSuite() {
    delete g_inputs;
    g_inputs = nullptr;
  }
};

TEST_P(Faults, EndCleanlyOrAsTheRunWithoutThem) {
  const Mode& mode = GetParam();
  Files before;
  if (mode.archive_in_run) before["a.ozarn"] = read_file(g_inputs->path(mode.archive_in_run));
  uint64_t seed = 1 + static_cast<uint64_t>(&mode - MODES);
  if (const char* s = std::getenv("OZARN_FAULT_SEED")) seed += std::strtoull(s, nullptr, 10);
  std::mt19937_64 rng(seed);
  for (unsigned workers : {1u, 8u}) {
    Measured m;
    const Outcome clean = run_child(mode, workers, {}, &m);
    ASSERT_NE(clean.run.status, 128 + SIGALRM) << mode.name << " hung without a fault";
    ASSERT_GT(m.allocations, 0u);
    std::vector<Fault> faults;
    const uint64_t used = m.vm_peak > m.vm_before ? m.vm_peak - m.vm_before : 0;
    for (uint64_t part : {3u, 7u}) faults.push_back({std::max<uint64_t>(used * part / 10, 1 << 20), 0});
    for (int i = 0; i < FAIL_POINTS; ++i) faults.push_back({0, 1 + rng() % m.allocations});
    // OZARN_FAULT_AT=n: only the run whose allocation n fails (to look into
    // one); OZARN_FAULT_AT=n-m: one run for each allocation from n to m.
    if (const char* at = std::getenv("OZARN_FAULT_AT")) {
      char* end = nullptr;
      const uint64_t first = std::strtoull(at, &end, 10);
      const uint64_t last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : first;
      faults.clear();
      for (uint64_t n = first; n <= last; ++n) faults.push_back({0, n});
    }
    for (const Fault& f : faults) {
      const Outcome got = run_child(mode, workers, f, nullptr);
      const std::string verdict = judge(mode, got, clean, before);
      EXPECT_EQ(verdict, "") << mode.name << " with " << workers << " workers, address space " << f.address_space
                             << ", failing allocation " << f.fail_at << " of " << m.allocations << "\n"
                             << describe(got) << "\nwithout the fault: " << describe(clean);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryMode, Faults, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
