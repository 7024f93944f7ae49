// -r on archives made by -c at every correction level, stored and
// compressed, and with small pinned codes: t + 1 flipped bits in one
// codeword of the entry are recovered at L1, the file exactly restored.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "bch/catalogue.h"
#include "common/file.h"
#include "format/container.h"
#include "support/support.h"

using namespace ozarn_test;

namespace {

struct Layout {
  uint64_t blob = 0;  // first blob byte in the archive
  uint64_t payload = 0;
  const ozarn::BchCode* code = nullptr;
};

Layout entry_layout(const std::string& archive, const std::vector<uint8_t>& bytes) {
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t size = 0, marker = 0;
  ozarn::EntryList list;
  Layout l;
  EXPECT_EQ(ozarn::read_entry_list(archive.c_str(), &version, &count, &size, list, &marker), 0);
  if (list.items.size() != 1) return l;
  const auto& item = list.items[0];
  ozarn::File f(fmemopen(const_cast<uint8_t*>(bytes.data() + item.header_offset), item.total_size, "rb"));
  ozarn::EntryRecord rec;
  EXPECT_EQ(ozarn::read_entry_header(f.get(), rec), 0);
  l.blob = item.header_offset + ozarn::ENTRY_HEADER_SIZE + rec.path.size();
  l.payload = rec.payload_size;
  l.code = rec.has_bch() ? ozarn::bch_code_by_id(rec.code_id()) : nullptr;
  return l;
}

struct Reach {
  std::vector<std::string> options;  // how -c codes the entry
  bool stored;
};

}  // namespace

TEST(RepairReach, TPlusOneInOneCodewordAtEveryLevel) {
  TempDir tmp;
  std::vector<Reach> cases;
  for (int e = 1; e <= 7; ++e)
    for (bool stored : {true, false}) cases.push_back({{"-e", std::to_string(e)}, stored});
  for (const char* poly : {"poly=1", "poly=2", "poly=5", "poly=11"}) cases.push_back({{poly}, true});
  // Text that compresses as a program's source does, into several codewords.
  const std::vector<uint8_t> text = source_like_text(35000, 16);
  std::mt19937_64 rng(16);
  int wide = 0;  // searches that went on past 64 candidates failing the CRC-16
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Reach& c = cases[ci];
    const std::string name = std::string("f").append(std::to_string(ci));
    const std::vector<uint8_t> data =
        c.stored ? random_bytes(3000, static_cast<uint32_t>(ci)) : text;
    write_file(tmp / name, data);
    std::vector<std::string> args = {"-c", c.stored ? "-0" : "-6"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {name, name + ".ozarn"});
    ASSERT_EQ(run_ozarn(args, tmp.path()).status, 0);
    std::vector<uint8_t> bytes = read_file(tmp / (name + ".ozarn"));
    const Layout l = entry_layout(tmp / (name + ".ozarn"), bytes);
    ASSERT_NE(l.code, nullptr);
    // One codeword (the last of several for a pinned code), t + 1 of its bits.
    const uint64_t k = ozarn::bch_data_bytes(*l.code);
    const uint64_t words = (l.payload + k - 1) / k, last = (words - 1) * k;
    const uint64_t begin = l.blob + (words - 1) * ozarn::bch_codeword_size(k, *l.code);
    const uint64_t bits = 8 * (l.payload - last) + l.code->parity_bits;  // padding bits have no position
    std::set<uint64_t> flips;
    while (static_cast<int>(flips.size()) < l.code->t + 1) flips.insert(rng() % bits);
    for (uint64_t b : flips) bytes[begin + b / 8] ^= static_cast<uint8_t>(0x80 >> (b % 8));
    write_file(tmp / (name + ".bad"), bytes);
    RunResult r = run_ozarn({"-r", "--time-budget", "60", name + ".bad", name + "_out"}, tmp.path());
    std::string label = args[1];
    for (const std::string& o : c.options) label.append(" ").append(o);
    SCOPED_TRACE(label);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::smatch m;
    static const std::regex line(R"(RECOVERED at L1 .* cands (\d+) crc-rejects (\d+))");
    ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
    wide += std::stoi(m[2]) > 64;
    EXPECT_EQ(read_file(tmp / (name + "_out/" + name)), data);
  }
  EXPECT_GT(wide, 0);
}
