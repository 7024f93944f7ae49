// The --json documents parse for any name (checked by Python's own JSON
// reader and UTF-8 decoder), give back every name's exact bytes, and their
// totals never wrap whatever sizes the headers claim.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "format/checksum.h"
#include "gauge_support.h"
#include "support/archive_builder.h"

namespace {

using gauge_test::flat_objects;
using gauge_test::run_gauge;
using ozarn_test::TempDir;

std::string hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Reads the document with Python: for every object holding key, one line
// "<exact bytes in hex> <whether the readable form is Python's decoding with
// U+FFFD>"; "invalid" when it does not parse.
std::string python_names(const std::string& dir, const std::string& json, const std::string& key) {
  ozarn_test::write_file(dir + "/doc.json", json);
  const std::string script =
      "import json, sys\n"
      "try:\n"
      "    doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "except ValueError:\n"
      "    print('invalid'); sys.exit(0)\n"
      "def walk(o):\n"
      "    if isinstance(o, dict):\n"
      "        if sys.argv[2] in o and o[sys.argv[2]] is not None:\n"
      "            name = o[sys.argv[2]]\n"
      "            exact = bytes.fromhex(o[sys.argv[2] + '_hex']) if sys.argv[2] + '_hex' in o else name.encode()\n"
      "            print(exact.hex(), exact.decode('utf-8', 'replace') == name)\n"
      "        for v in o.values(): walk(v)\n"
      "    elif isinstance(o, list):\n"
      "        for v in o: walk(v)\n"
      "walk(doc)\n";
  ozarn_test::write_file(dir + "/names.py", script);
  auto r = ozarn_test::run_program("python3", {dir + "/names.py", dir + "/doc.json", key});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(GaugeJson, AnyNameParsesAndKeepsItsBytes) {
  SKIP_ON_WINDOWS("stand-in programs run through sh");
  TempDir dir;
  const std::vector<std::string> names = {
      "plain.txt",       "caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x93\xa6",  // valid, up to four bytes
      "bad\xff\xfe",     "cut\xe2\x82",        "cut4\xf0\x9f\x93",         "over\xc0\xaf",
      "surrogate\xed\xa0\x80", "past\xf4\x90\x80\x80", "lone\x80\xbf", "ctl\x01\x1b]0;title\x07",
      "quote\"back\\slash\ttab",
  };
  std::vector<ozarn_test::TestEntry> entries;
  for (const auto& n : names) entries.push_back(ozarn_test::file_entry(n, ozarn_test::bytes_of("data of " + n)));
  const std::string archive = "arch\xff\xc3.ozarn";
  ozarn_test::build_archive(dir / archive, entries);

  std::string want_paths, want_archive = hex(archive) + " True\n";
  for (const auto& n : names) want_paths += hex(n) + " True\n";
  auto list = run_gauge({"list", "--json", archive}, dir.path());
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(python_names(dir.path(), list.out, "path"), want_paths);
  EXPECT_EQ(python_names(dir.path(), list.out, "archive"), want_archive);
  // Names that are valid UTF-8 come without the extra field.
  EXPECT_NE(list.out.find("\"path\": \"caf\xc3\xa9/\xe2\x82\xac\xf0\x9f\x93\xa6\", \"directory\""), std::string::npos);

  auto scan = run_gauge({"scan", "--json", "."}, dir.path());
  ASSERT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(python_names(dir.path(), scan.out, "path"), hex("./" + archive) + " True\n");

  // A tool found in a folder whose name is not UTF-8.
  const std::string bin = dir / "bin\xfe";
  ozarn_test::make_dir(bin);
  ASSERT_EQ(symlink("/usr/bin/gzip", (bin + "/gzip").c_str()), 0);
  auto tools = run_gauge({"tools", "--json"}, dir.path(), {"PATH=" + bin});
  ASSERT_EQ(tools.status, 0) << tools.err;
  EXPECT_EQ(python_names(dir.path(), tools.out, "path"), hex(OZARN_BINARY) + " True\n" + hex(bin + "/gzip") + " True\n");
}

// Headers that each claim 2^64 - 1 original bytes.
ozarn_test::TestEntry huge_claim(const std::string& path) {
  ozarn_test::TestEntry e;
  e.raw = ozarn::EntryRecord{};
  e.raw->path = path;
  e.raw->original_size = UINT64_MAX;
  auto data = ozarn_test::bytes_of("tiny");
  e.raw->payload_size = e.raw->stored_size = data.size();
  e.raw->crc16 = ozarn::crc16(data.data(), data.size());
  e.raw_blob = data;
  return e;
}

TEST(GaugeJson, TotalsStopAtTheLargestSize) {
  TempDir dir;
  const std::string max = std::to_string(UINT64_MAX);
  ozarn_test::make_dir(dir / "one");
  ozarn_test::make_dir(dir / "three");
  ozarn_test::build_archive(dir / "one/a.ozarn", {huge_claim("x"), huge_claim("y"), huge_claim("z")});
  for (const char* name : {"b1.ozarn", "b2.ozarn", "b3.ozarn"})
    ozarn_test::build_archive(dir / "three/" + name, {huge_claim("x")});

  // One archive: its rows as claimed, its totals at 2^64 - 1.
  auto list = run_gauge({"list", "--json", "one/a.ozarn"}, dir.path());
  ASSERT_EQ(list.status, 0) << list.err;
  auto objects = flat_objects(list.out);
  ASSERT_EQ(objects.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(objects[i]["original"], max);
  EXPECT_EQ(objects[3]["original"], max);
  EXPECT_EQ(objects[3]["saturated"], "true");
  EXPECT_EQ(objects[3]["stored"], "12");
  auto table = run_gauge({"list", "one/a.ozarn"}, dir.path());
  EXPECT_NE(table.out.find("total (3 entries, "), std::string::npos);
  EXPECT_NE(table.out.find(" " + max + " "), std::string::npos);

  // scan: such an archive has no size to rank by; three archives that each
  // claim the largest size add up to it, not past it.
  auto one = run_gauge({"scan", "--json", "one"}, dir.path());
  EXPECT_EQ(one.status, 3);
  EXPECT_NE(one.err.find("ozarn-packgauge: one/a.ozarn: sizes overflow\n"), std::string::npos) << one.err;
  auto three = run_gauge({"scan", "--json", "three"}, dir.path());
  EXPECT_EQ(three.status, 0) << three.err;
  auto rows = flat_objects(three.out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3]["with_sizes"], "3");
  EXPECT_EQ(rows[3]["original"], max);
  EXPECT_EQ(rows[3]["saturated"], "true");
  auto text = run_gauge({"scan", "three"}, dir.path());
  EXPECT_NE(text.out.find("total (3 found, 3 with sizes)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" " + max + " "), std::string::npos);
}

}  // namespace
