// Damage campaign: archives of real files at -e 1..6 are damaged in many
// ways (exact bit counts per codeword, random bit rates, bursts of flipped
// bytes, truncations, flipped header bits) and handed to -t, -d and -r, run as
// a user runs them.  Two properties are checked for every damaged copy:
//
//   * no wrong output: every file that -d or -r writes, and every entry that
//     -t, -d or -r reports OK / RECOVERED, holds exactly the original bytes;
//     -t and -d agree on which entries are OK;
//   * full recovery within the correction capability: an entry whose header
//     and path are intact, which the readers reach, and whose every codeword
//     has at most t flipped bits, is OK in -t and -d and RECOVERED by -r;
//   * no silent damage: a cut archive or a changed entry header makes -t and
//     -d end with a non-zero status, and -r too unless it corrected the
//     header and recovered every file.
//
// A table of outcomes per damage model is printed.  The seeds are fixed;
// OZARN_CAMPAIGN_REPS (default 1) repeats every model with further seeds,
// for a longer run by hand, and OZARN_CAMPAIGN_BUDGET sets the repair time
// budget per entry (default 0.25 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "bch/catalogue.h"
#include "format/container.h"
#include "support/support.h"

namespace {

// A path as UTF-8 (with '/' between components when generic), on every
// system: the narrow strings of std::filesystem are not UTF-8 on Windows.
std::filesystem::path utf8_path(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }
std::string utf8_of(const std::filesystem::path& p, bool generic = false) {
  const std::u8string s = generic ? p.generic_u8string() : p.u8string();
  return std::string(s.begin(), s.end());
}

using ozarn_test::RunResult;
using ozarn_test::TempDir;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(0, std::atoi(v)) : fallback;
}

double env_double(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// One codeword of an entry's blob, as offsets into the archive.
struct Codeword {
  uint64_t begin = 0, end = 0;
};

// One entry as laid out in the clean archive.
struct Entry {
  std::string path;
  bool is_dir = false;
  uint64_t header_begin = 0;  // first header byte
  uint64_t blob_begin = 0;    // first blob byte (header and path before it)
  uint64_t end = 0;           // one past the last blob byte
  int t = 0;                  // correction capability per codeword (0 without parity)
  std::vector<Codeword> codewords;
};

// Reads the layout of a clean archive with the container readers.
std::vector<Entry> layout(const std::string& archive, const Bytes& bytes) {
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t size = 0, marker = 0;
  ozarn::EntryList list;
  EXPECT_EQ(ozarn::read_entry_list(archive.c_str(), &version, &count, &size, list, &marker), 0);
  std::vector<Entry> entries;
  for (const auto& item : list.items) {
    ozarn::File f(fmemopen(const_cast<uint8_t*>(bytes.data() + item.header_offset), item.total_size, "rb"));
    ozarn::EntryRecord rec;
    EXPECT_EQ(ozarn::read_entry_header(f.get(), rec), 0);
    Entry e;
    e.path = rec.path;
    e.is_dir = rec.is_directory();
    e.header_begin = item.header_offset;
    e.blob_begin = item.header_offset + ozarn::ENTRY_HEADER_SIZE + rec.path.size();
    e.end = e.blob_begin + rec.stored_size;
    if (!e.is_dir && rec.has_bch()) {
      const ozarn::BchCode* code = ozarn::bch_code_by_id(rec.code_id());
      EXPECT_NE(code, nullptr);
      e.t = code->t;
      const uint64_t k = ozarn::bch_data_bytes(*code);
      uint64_t at = e.blob_begin, left = rec.payload_size;
      do {
        const uint64_t len = std::min(k, left);
        const uint64_t cw = ozarn::bch_codeword_size(len, *code);
        e.codewords.push_back({at, at + cw});
        at += cw;
        left -= len;
      } while (left > 0);
      EXPECT_EQ(at, e.end) << e.path;
    } else if (!e.is_dir) {
      e.codewords.push_back({e.blob_begin, e.end});
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

int flipped_bits(const Bytes& a, const Bytes& b, uint64_t begin, uint64_t end) {
  int n = 0;
  for (uint64_t i = begin; i < end && i < a.size() && i < b.size(); ++i) n += std::popcount(uint8_t(a[i] ^ b[i]));
  return n;
}

// Flips `count` distinct bits inside [begin, end) of the archive.
void flip_distinct(Bytes& b, uint64_t begin, uint64_t end, int count, std::mt19937_64& rng) {
  const uint64_t bits = (end - begin) * 8;
  std::set<uint64_t> chosen;
  while (static_cast<int>(chosen.size()) < count && chosen.size() < bits) chosen.insert(rng() % bits);
  for (uint64_t bit : chosen) b[begin + bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
}

struct Damage {
  std::string name;
  std::function<void(Bytes&, const std::vector<Entry>&, std::mt19937_64&)> apply;
};

std::vector<Damage> damage_models() {
  auto per_codeword = [](std::function<int(const Entry&)> bits) {
    return [bits](Bytes& b, const std::vector<Entry>& es, std::mt19937_64& rng) {
      for (const auto& e : es)
        for (const auto& cw : e.codewords) flip_distinct(b, cw.begin, cw.end, bits(e), rng);
    };
  };
  auto one_codeword = [](std::function<int(const Entry&)> bits) {
    return [bits](Bytes& b, const std::vector<Entry>& es, std::mt19937_64& rng) {
      for (const auto& e : es) {
        if (e.codewords.empty()) continue;
        const auto& cw = e.codewords[rng() % e.codewords.size()];
        flip_distinct(b, cw.begin, cw.end, bits(e), rng);
      }
    };
  };
  // Each bit of every blob flips with a probability that puts `per_t`·t
  // expected flips into a codeword of the entry's size.
  auto rate = [](double per_t) {
    return [per_t](Bytes& b, const std::vector<Entry>& es, std::mt19937_64& rng) {
      for (const auto& e : es)
        for (const auto& cw : e.codewords) {
          const double bits = double(cw.end - cw.begin) * 8;
          const double p = std::min(1.0, std::max(per_t * std::max(e.t, 1), 0.5) / bits);
          std::geometric_distribution<uint64_t> gap(p);
          for (uint64_t bit = gap(rng); bit < uint64_t(bits); bit += 1 + gap(rng))
            b[cw.begin + bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    };
  };
  auto burst = [](uint64_t len) {
    return [len](Bytes& b, const std::vector<Entry>& es, std::mt19937_64& rng) {
      for (const auto& e : es) {
        if (e.end == e.blob_begin) continue;
        const uint64_t span = e.end - e.blob_begin;
        const uint64_t n = std::min(len, span);
        const uint64_t at = e.blob_begin + rng() % (span - n + 1);
        for (uint64_t i = 0; i < n; ++i) b[at + i] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
    };
  };
  return {
      {"t flips per codeword", per_codeword([](const Entry& e) { return e.t; })},
      {"t+1 flips per codeword", per_codeword([](const Entry& e) { return e.t + 1; })},
      {"t+1 flips in one codeword", one_codeword([](const Entry& e) { return e.t + 1; })},
      {"t+2 flips in one codeword", one_codeword([](const Entry& e) { return e.t + 2; })},
      {"2t flips in one codeword", one_codeword([](const Entry& e) { return 2 * e.t; })},
      {"rate t/2 per codeword", rate(0.5)},
      {"rate t per codeword", rate(1.0)},
      {"rate 2t per codeword", rate(2.0)},
      {"burst of 2 bytes", burst(2)},
      {"burst of 16 bytes", burst(16)},
      {"burst of 128 bytes", burst(128)},
      {"truncation", [](Bytes& b, const std::vector<Entry>&, std::mt19937_64& rng) { b.resize(rng() % b.size()); }},
      {"header bit flip",
       [](Bytes& b, const std::vector<Entry>& es, std::mt19937_64& rng) {
         // The archive header or one entry's header and path.
         uint64_t begin = 0, end = ozarn::ARCHIVE_HEADER_SIZE;
         const uint64_t pick = rng() % (es.size() + 1);
         if (pick < es.size()) begin = es[pick].header_begin, end = es[pick].blob_begin;
         flip_distinct(b, begin, end, 1, rng);
       }},
  };
}

// Files of the archive: text like a program's sources, incompressible and
// very compressible data, an empty and a one-byte file, and a file large
// enough to need two codewords of the largest codes.
void make_inputs(const std::string& dir) {
  ozarn_test::make_dir(dir);
  ozarn_test::make_dir(dir + "/src");
  const std::pair<const char*, size_t> texts[] = {
      {"container.cpp", 7400}, {"rs.cpp", 6100}, {"select.cpp", 3200}, {"CMakeLists.txt", 3100}};
  uint32_t seed = 31;
  for (const auto& [name, size] : texts)
    ozarn_test::write_file(dir + "/src/" + name, ozarn_test::source_like_text(size, seed++));
  ozarn_test::make_dir(dir + "/data");
  ozarn_test::write_file(dir + "/data/random.bin", ozarn_test::random_bytes(20000, 7));
  ozarn_test::write_file(dir + "/data/zeros.bin", Bytes(100000, 0));
  ozarn_test::write_file(dir + "/data/empty", Bytes{});
  ozarn_test::write_file(dir + "/data/one", Bytes{'x'});
  ozarn_test::write_file(dir + "/data/large.bin", ozarn_test::random_bytes(600000, 11));
}

// Entries reported by the reading modes.
std::set<std::string> ok_lines(const std::string& out) {
  static const std::regex ok(R"(^  (.*) OK( \(BCH corrected bit errors\))?$)");
  std::set<std::string> paths;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, ok)) paths.insert(m[1]);
  }
  return paths;
}

std::set<std::string> recovered_lines(const std::string& out) {
  static const std::regex rec(R"(^(.*): RECOVERED at L[0-3] .*$)");
  std::set<std::string> paths;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, rec)) paths.insert(m[1]);
  }
  return paths;
}

int count_lines(const std::string& out, const std::string& marker) {
  int n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) n += line.find(marker) != std::string::npos;
  return n;
}

struct Tally {
  int trials = 0;        // damaged archives
  int entries = 0;       // file entries over all trials
  int within = 0;        // file entries within the correction capability
  int test_ok = 0, extract_ok = 0;
  int repaired = 0, repair_failed = 0;
  int wrong = 0;         // wrong outputs (must stay 0)
  int renamed = 0;       // right bytes written under a damaged stored path
  int silent = 0;        // damaged archive structure with a reader's exit status 0 (must stay 0)
  int missed = 0;        // entries within the capability not recovered (must stay 0)
};

class Campaign : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(Campaign, NoWrongOutputAndFullRecoveryWithinCapability) {
  const int reps = std::max(1, env_int("OZARN_CAMPAIGN_REPS", 1));
  const std::string budget = std::to_string(env_double("OZARN_CAMPAIGN_BUDGET", 0.25));
  const std::string in = tmp / "in";
  make_inputs(in);
  std::map<std::string, Bytes> originals;  // stored path -> bytes
  for (const auto& f : fs::recursive_directory_iterator(in))
    if (f.is_regular_file()) originals[utf8_of(fs::relative(f.path(), tmp.path()), true)] = ozarn_test::read_file(utf8_of(f.path()));

  const std::vector<Damage> models = damage_models();
  std::vector<Tally> tally(models.size());
  for (int e = 1; e <= 6; ++e) {
    char label[64];
    std::snprintf(label, sizeof label, "e%d.ozarn", e);
    const std::string archive = tmp / label;
    RunResult c = ozarn_test::run_ozarn({"-c", "-e", std::to_string(e), "in", archive}, tmp.path());
    ASSERT_EQ(c.status, 0) << c.err;
    const Bytes clean = ozarn_test::read_file(archive);
    const std::vector<Entry> entries = layout(archive, clean);
    ASSERT_FALSE(entries.empty());

    for (size_t mi = 0; mi < models.size(); ++mi) {
      for (int rep = 0; rep < reps; ++rep) {
        std::mt19937_64 rng(1000003ULL * e + 7919ULL * mi + rep);
        Bytes damaged = clean;
        models[mi].apply(damaged, entries, rng);
        std::snprintf(label, sizeof label, "d%d_%zu_%d", e, mi, rep);
        const std::string name = label;
        const std::string bad = tmp / (name + ".ozarn");
        ozarn_test::write_file(bad, damaged);

        // What each reader must get right.  The stepping readers (-t, -d)
        // reach an entry when the archive header's magic and version and every
        // earlier header and path are intact and the entry lies inside the file;
        // repair first validates the whole archive.
        const bool magic_ok = damaged.size() >= 5 && std::equal(clean.begin(), clean.begin() + 5, damaged.begin());
        bool reachable = magic_ok;
        std::set<std::string> must_step, must_repair;
        for (const auto& en : entries) {
          const bool head_ok = en.blob_begin <= damaged.size() &&
                               std::equal(clean.begin() + en.header_begin, clean.begin() + en.blob_begin,
                                          damaged.begin() + en.header_begin);
          if (!head_ok) reachable = false;
          if (en.is_dir) continue;
          bool within = head_ok && en.end <= damaged.size();
          for (const auto& cw : en.codewords)
            within = within && flipped_bits(clean, damaged, cw.begin, cw.end) <= en.t;
          if (within && reachable) must_step.insert(en.path);
          if (within) must_repair.insert(en.path);
        }
        // Repair salvages the rest of the structure: it reaches every
        // complete entry of an archive whose magic and version are intact.
        if (!magic_ok) must_repair.clear();
        // Damage that every reader must notice: a cut, the magic or version,
        // or any byte of an entry header (a stored path is not covered).
        bool structural = damaged.size() != clean.size() || !magic_ok;
        for (const auto& en : entries)
          structural = structural || !std::equal(clean.begin() + en.header_begin,
                                                 clean.begin() + en.header_begin + ozarn::ENTRY_HEADER_SIZE,
                                                 damaged.begin() + en.header_begin);

        Tally& t = tally[mi];
        ++t.trials;
        for (const auto& en : entries) t.entries += !en.is_dir;
        t.within += static_cast<int>(must_step.size());

        auto check_tree = [&](const std::string& dir, const char* mode) {
          if (!fs::exists(dir)) return;
          for (const auto& f : fs::recursive_directory_iterator(dir)) {
            if (!f.is_regular_file()) continue;
            const std::string rel = utf8_of(fs::relative(f.path(), dir), true);
            auto it = originals.find(rel);
            const Bytes got = ozarn_test::read_file(utf8_of(f.path()));
            if (it != originals.end() && got == it->second) continue;
            // A stored path has no checksum of its own: a flipped path bit
            // gives the right bytes under another name, which no reader can
            // notice.  Counted apart; wrong bytes are always wrong.
            bool renamed = false;
            for (const auto& en : entries) {
              const uint64_t path_begin = en.blob_begin - en.path.size();
              if (!en.is_dir && en.blob_begin <= damaged.size() &&
                  !std::equal(clean.begin() + path_begin, clean.begin() + en.blob_begin, damaged.begin() + path_begin) &&
                  got == originals[en.path])
                renamed = true;
            }
            if (renamed) {
              ++t.renamed;
            } else {
              ++t.wrong;
              ADD_FAILURE() << mode << " wrote a wrong " << rel << " (" << models[mi].name << ", -e " << e << ")";
            }
          }
        };

        RunResult test = ozarn_test::run_ozarn({"-t", bad}, tmp.path());
        const std::string out_dir = tmp / (name + "_out");
        RunResult extract = ozarn_test::run_ozarn({"-d", "-y", bad, out_dir}, tmp.path());
        const std::string fixed_dir = tmp / (name + "_fixed");
        RunResult repair =
            ozarn_test::run_ozarn({"-r", "--time-budget", budget, bad, fixed_dir}, tmp.path());
        ASSERT_LT(test.status, 128) << test.err;
        ASSERT_LT(extract.status, 128) << extract.err;
        ASSERT_LT(repair.status, 128) << repair.err;

        std::set<std::string> tested = ok_lines(test.out);
        const std::set<std::string> extracted = ok_lines(extract.out);
#ifdef _WIN32
        // A name Windows cannot hold (a flipped bit may make one) is tested
        // but never written there.
        std::erase_if(tested, [](const std::string& p) { return !ozarn::os::name_can_be_held(p, nullptr); });
#endif
        const std::set<std::string> repaired = recovered_lines(repair.out);
        // Repair corrects flipped header bits: it may end with 0 on such
        // damage, but then only with every file recovered, and never for a cut.
        const bool repair_silent =
            repair.status == 0 && (damaged.size() != clean.size() || (structural && repaired.size() != originals.size()));
        if (structural && (test.status == 0 || extract.status == 0 || repair_silent)) {
          ++t.silent;
          ADD_FAILURE() << "damage reported as success (" << models[mi].name << ", -e " << e << "): -t " << test.status
                        << ", -d " << extract.status << ", -r " << repair.status;
        }
        check_tree(out_dir, "-d");
        check_tree(fixed_dir, "-r");
        EXPECT_EQ(tested, extracted) << "-t and -d disagree (" << models[mi].name << ", -e " << e << ")";
        for (const auto& p : extracted)
          if (!fs::exists(utf8_path(out_dir + "/" + p))) ++t.wrong, ADD_FAILURE() << "-d reported " << p << " OK, wrote nothing";
        for (const auto& p : repaired)
          if (!fs::exists(utf8_path(fixed_dir + "/" + p))) ++t.wrong, ADD_FAILURE() << "-r reported " << p << " RECOVERED, wrote nothing";
        for (const auto& p : must_step) {
          if (!tested.count(p) || !extracted.count(p)) {
            ++t.missed;
            ADD_FAILURE() << p << " is within the capability but not OK (" << models[mi].name << ", -e " << e << ")\n"
                          << test.err;
          }
        }
        for (const auto& p : must_repair) {
          if (!repaired.count(p)) {
            ++t.missed;
            ADD_FAILURE() << p << " is within the capability but not RECOVERED (" << models[mi].name << ", -e " << e
                          << ")\n"
                          << repair.out;
          }
        }
        t.test_ok += static_cast<int>(tested.size());
        t.extract_ok += static_cast<int>(extracted.size());
        t.repaired += static_cast<int>(repaired.size());
        t.repair_failed += count_lines(repair.out, ": FAILED (stage ");
        fs::remove_all(out_dir);
        fs::remove_all(fixed_dir);
        fs::remove(bad);
      }
    }
  }

  std::printf("\nDamage campaign, -e 1..6, %d seed(s) per model and level; file entries per archive: %zu\n", reps,
              originals.size());
  std::printf("%-28s %6s %7s %7s %6s %6s %9s %8s %6s %6s %8s %6s\n", "damage model", "trials", "entries", "within",
              "-t OK", "-d OK", "-r RECOV", "-r FAIL", "missed", "wrong", "renamed", "silent");
  Tally sum;
  for (size_t i = 0; i < models.size(); ++i) {
    const Tally& t = tally[i];
    std::printf("%-28s %6d %7d %7d %6d %6d %9d %8d %6d %6d %8d %6d\n", models[i].name.c_str(), t.trials, t.entries,
                t.within, t.test_ok, t.extract_ok, t.repaired, t.repair_failed, t.missed, t.wrong, t.renamed, t.silent);
    sum.trials += t.trials, sum.entries += t.entries, sum.within += t.within, sum.test_ok += t.test_ok;
    sum.extract_ok += t.extract_ok, sum.repaired += t.repaired, sum.repair_failed += t.repair_failed;
    sum.missed += t.missed, sum.wrong += t.wrong, sum.renamed += t.renamed, sum.silent += t.silent;
  }
  std::printf("%-28s %6d %7d %7d %6d %6d %9d %8d %6d %6d %8d %6d\n", "total", sum.trials, sum.entries, sum.within,
              sum.test_ok, sum.extract_ok, sum.repaired, sum.repair_failed, sum.missed, sum.wrong, sum.renamed,
              sum.silent);
  EXPECT_EQ(sum.wrong, 0);
  EXPECT_EQ(sum.missed, 0);
  EXPECT_EQ(sum.silent, 0);
}

}  // namespace
