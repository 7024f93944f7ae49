// The entry iterator on archives made by -c: the facts of a strict walk, and
// in salvage mode every one- and two-bit flip of every header corrected,
// damage that cannot be corrected skipped by a scan that resumes at the next
// real header, and the scan itself across its read windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/container.h"
#include "format/entry_iterator.h"
#include "support/archive_check.h"
#include "support/support.h"

namespace {

using namespace ozarn;
using namespace ozarn_test;
using Bytes = std::vector<uint8_t>;

using Placed = PlacedEntry;

// A small archive made by -c: a directory, text, random and empty files.
Bytes small_archive(TempDir& dir) {
  make_dir(dir / "in");
  std::string text;
  for (int i = 0; i < 80; ++i) text += "line " + std::to_string(i * i) + " of some text\n";
  write_file(dir / "in/a.txt", text);
  write_file(dir / "in/b.bin", random_bytes(700, 3));
  write_file(dir / "in/empty", std::string());
  auto r = run_ozarn({"-c", "in", "a.ozarn"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  return read_file(dir / "a.ozarn");
}

struct Walk {
  std::vector<EntryStep> entries;
  EntryStep end;
  bool header_follows = false;
};

Walk walk(const Bytes& image, WalkMode mode, bool reject_all = false) {
  FILE* f = fmemopen(const_cast<uint8_t*>(image.data()), image.size(), "rb");
  File owner(f);
  EntryIterator it(f, image.size(), mode);
  Walk w;
  for (int guard = 0; guard < 1000; ++guard) {
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) {
      w.end = s;
      w.header_follows = it.header_follows_marker();
      break;
    }
    w.entries.push_back(s);
    if (reject_all) it.reject();
  }
  return w;
}

// The header bytes a step stands for, as a writer would put them.
Bytes header_image(const EntryRecord& rec) {
  FILE* f = std::tmpfile();
  write_entry_header(f, rec);
  std::fflush(f);
  Bytes b(ENTRY_HEADER_SIZE + rec.path.size());
  std::rewind(f);
  EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
  std::fclose(f);
  return b;
}

// Every entry of the clean archive, at its offset, with its exact header.
void expect_all_entries(const Walk& w, const Bytes& clean, const std::vector<Placed>& placed, const std::string& what) {
  ASSERT_EQ(w.entries.size(), placed.size()) << what;
  for (size_t i = 0; i < placed.size(); ++i) {
    const EntryStep& s = w.entries[i];
    EXPECT_EQ(s.offset, placed[i].header) << what;
    EXPECT_EQ(s.blob_offset, placed[i].blob) << what;
    EXPECT_TRUE(s.blob_fits) << what;
    EXPECT_EQ(s.skipped_from, NO_OFFSET) << what;
    EXPECT_EQ(header_image(s.rec), Bytes(clean.begin() + static_cast<long>(placed[i].header),
                                         clean.begin() + static_cast<long>(placed[i].blob)))
        << what;
  }
  EXPECT_EQ(w.end.kind, StepKind::END) << what;
  EXPECT_TRUE(w.end.marker_is_last) << what;
  EXPECT_EQ(w.end.skipped_from, NO_OFFSET) << what;
}

TEST(EntryIterator, StrictWalkOfACleanArchive) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  ASSERT_EQ(placed.size(), 4u);
  const Walk w = walk(clean, WalkMode::STRICT);
  expect_all_entries(w, clean, placed, "clean");
  EXPECT_FALSE(w.header_follows);
  EXPECT_EQ(w.end.offset, clean.size() - 2);
}

TEST(EntryIterator, StrictEndMarkerFacts) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  struct Case {
    const char* name;
    Bytes image;
    size_t entries;
    bool last, follows;
  };
  Bytes trailing = clean;
  trailing.insert(trailing.end(), {'x', 'y', 'z'});
  Bytes zeroed_length = clean;  // a flipped bit turns the second path length into 0
  zeroed_length[placed[1].header] ^= static_cast<uint8_t>(read_le(clean, placed[1].header, 1));
  Bytes zeroed_last = clean;    // ... the last one
  zeroed_last[placed[3].header] ^= static_cast<uint8_t>(read_le(clean, placed[3].header, 1));
  ASSERT_EQ(read_le(zeroed_length, placed[1].header, 2), 0u);
  ASSERT_EQ(read_le(zeroed_last, placed[3].header, 2), 0u);
  const Case cases[] = {
      {"plain trailing bytes", trailing, 4, false, false},
      {"path length of an entry in the middle", zeroed_length, 1, false, true},
      {"path length of the last entry", zeroed_last, 3, false, true},
  };
  for (const auto& c : cases) {
    const Walk w = walk(c.image, WalkMode::STRICT);
    EXPECT_EQ(w.entries.size(), c.entries) << c.name;
    EXPECT_EQ(w.end.kind, StepKind::END) << c.name;
    EXPECT_EQ(w.end.marker_is_last, c.last) << c.name;
    EXPECT_EQ(w.header_follows, c.follows) << c.name;
  }
}

// Every single bit of every entry header (bytes 0..79) flipped in turn.
TEST(EntryIterator, SalvageCorrectsEverySingleFlippedHeaderBit) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  int failures = 0;
  for (size_t e = 0; e < placed.size() && failures < 5; ++e) {
    for (uint64_t bit = 0; bit < 8 * ENTRY_HEADER_SIZE; ++bit) {
      Bytes d = clean;
      d[placed[e].header + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const Walk w = walk(d, WalkMode::SALVAGE);
      const std::string what = "entry " + std::to_string(e) + " bit " + std::to_string(bit);
      expect_all_entries(w, clean, placed, what);
      if (w.entries.size() != placed.size() || w.entries[e].corrected_bits != 1) {
        ++failures;
        ADD_FAILURE() << what;
      }
    }
  }
}

TEST(EntryIterator, SalvageCorrectsTwoFlippedBitsPerHeader) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  std::mt19937_64 rng(17);
  for (size_t e = 0; e < placed.size(); ++e) {
    for (int n = 0; n < 150; ++n) {
      const uint64_t a = rng() % 640, b = (a + 1 + rng() % 639) % 640;
      Bytes d = clean;
      d[placed[e].header + a / 8] ^= static_cast<uint8_t>(1u << (a % 8));
      d[placed[e].header + b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
      const Walk w = walk(d, WalkMode::SALVAGE);
      expect_all_entries(w, clean, placed, "entry " + std::to_string(e) + " bits " + std::to_string(a) + "," +
                                               std::to_string(b));
      if (w.entries.size() == placed.size()) {
        EXPECT_EQ(w.entries[e].corrected_bits, 2);
      }
    }
  }
}

TEST(EntryIterator, SalvageSkipsToTheNextRealHeader) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  std::mt19937_64 rng(5);

  // A zeroed header: the scan lands on the next one.
  Bytes zeroed = clean;
  std::fill(zeroed.begin() + static_cast<long>(placed[2].header), zeroed.begin() + static_cast<long>(placed[2].blob),
            0);
  Walk w = walk(zeroed, WalkMode::SALVAGE);
  ASSERT_EQ(w.entries.size(), 3u);
  EXPECT_EQ(w.entries[2].offset, placed[3].header);
  EXPECT_TRUE(w.entries[2].found_by_scan);
  EXPECT_EQ(w.entries[2].skipped_from, placed[2].header);
  EXPECT_EQ(w.entries[2].skipped_to, placed[3].header);
  EXPECT_TRUE(w.end.marker_is_last);

  // Garbage between two entries.
  Bytes garbage = clean;
  const Bytes junk = random_bytes(333, 9);
  garbage.insert(garbage.begin() + static_cast<long>(placed[2].header), junk.begin(), junk.end());
  w = walk(garbage, WalkMode::SALVAGE);
  ASSERT_EQ(w.entries.size(), 4u);
  EXPECT_EQ(w.entries[2].offset, placed[2].header + junk.size());
  EXPECT_EQ(w.entries[2].skipped_from, placed[2].header);
  EXPECT_EQ(w.entries[2].skipped_to, placed[2].header + junk.size());

  // Cut end marker; cut inside the last blob; bytes after the marker.
  Bytes cut = clean;
  cut.resize(cut.size() - 2);
  w = walk(cut, WalkMode::SALVAGE);
  EXPECT_EQ(w.entries.size(), 4u);
  EXPECT_TRUE(w.end.marker_missing);
  EXPECT_EQ(w.end.skipped_from, NO_OFFSET);
  Bytes cut_blob = clean;
  cut_blob.resize(placed[1].end - 5);
  w = walk(cut_blob, WalkMode::SALVAGE, true);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_FALSE(w.entries[1].blob_fits);
  EXPECT_EQ(w.end.skipped_from, NO_OFFSET);
  Bytes trailing = clean;
  trailing.insert(trailing.end(), junk.begin(), junk.end());
  w = walk(trailing, WalkMode::SALVAGE);
  EXPECT_EQ(w.entries.size(), 4u);
  EXPECT_EQ(w.end.offset, clean.size() - 2);
  EXPECT_EQ(w.end.skipped_from, clean.size());
  EXPECT_EQ(w.end.skipped_to, trailing.size());
}

// A header found by the scan whose entry is rejected: the scan goes on from
// just after it, so the real header its false extent covers is found.
TEST(EntryIterator, RejectedFalseHeaderDoesNotHideARealOne) {
  TempDir dir;
  const Bytes clean = small_archive(dir);
  const auto placed = placed_entries(clean);
  ASSERT_EQ(placed[2].path, "in/b.bin");
  Bytes d = clean;
  // Entry 2's header is gone; its blob holds a valid header of a stored file
  // whose extent reaches past the real header of entry 3.
  std::fill(d.begin() + static_cast<long>(placed[2].header), d.begin() + static_cast<long>(placed[2].blob), 0);
  EntryRecord fake;
  fake.path = "fake";
  const uint64_t at = placed[2].blob + 40;
  fake.stored_size = fake.payload_size = fake.original_size = placed[3].end - (at + 80 + 4) + 1;
  const Bytes img = header_image(fake);
  std::copy(img.begin(), img.end(), d.begin() + static_cast<long>(at));

  FILE* f = fmemopen(d.data(), d.size(), "rb");
  File owner(f);
  EntryIterator it(f, d.size(), WalkMode::SALVAGE);
  EXPECT_EQ(it.next().offset, placed[0].header);
  EXPECT_EQ(it.next().offset, placed[1].header);
  const EntryStep& s = it.next();
  EXPECT_EQ(s.offset, at);
  EXPECT_EQ(s.rec.path, "fake");
  it.reject();
  const EntryStep& real = it.next();
  EXPECT_EQ(real.offset, placed[3].header);
  EXPECT_EQ(real.skipped_from, at);
  EXPECT_EQ(it.next().kind, StepKind::END);
}

TEST(EntryIterator, ScanFindsAHeaderAcrossItsReadWindows) {
  EntryRecord rec;
  rec.path = "p";
  rec.stored_size = rec.payload_size = rec.original_size = 100;
  const Bytes img = header_image(rec);
  for (uint64_t at : {uint64_t{0}, uint64_t{(1 << 20) - 40}, uint64_t{(1 << 20) + 3}}) {
    Bytes d = random_bytes((1 << 20) + 400, static_cast<uint32_t>(at));
    std::copy(img.begin(), img.end(), d.begin() + static_cast<long>(at));
    FILE* f = fmemopen(d.data(), d.size(), "rb");
    File owner(f);
    EXPECT_EQ(scan_for_header(f, 0, d.size(), current_header_layout()), at);
    EXPECT_EQ(scan_for_header(f, at + 1, d.size(), current_header_layout()), NO_OFFSET);
    // Its blob must lie within the file.
    EXPECT_EQ(scan_for_header(f, 0, at + 80 + 1 + 99, current_header_layout()), NO_OFFSET);
  }
}

#ifndef _WIN32
// A read-only FILE over bytes that counts what is read through it
// (unbuffered, so every byte the walk asks for is counted once).
struct CountedBytes {
  const Bytes* data;
  uint64_t pos = 0, read = 0;
};

FILE* open_counted(CountedBytes& c) {
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buf, size_t n) -> ssize_t {
    auto& c = *static_cast<CountedBytes*>(cookie);
    const uint64_t left = c.pos < c.data->size() ? c.data->size() - c.pos : 0;
    const size_t got = static_cast<size_t>(std::min<uint64_t>(n, left));
    std::memcpy(buf, c.data->data() + c.pos, got);
    c.pos += got;
    c.read += got;
    return static_cast<ssize_t>(got);
  };
  io.seek = [](void* cookie, off64_t* off, int whence) -> int {
    auto& c = *static_cast<CountedBytes*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(c.pos)
                                                                      : static_cast<int64_t>(c.data->size());
    if (base + *off < 0) return -1;
    c.pos = static_cast<uint64_t>(base + *off);
    *off = static_cast<off64_t>(c.pos);
    return 0;
  };
  FILE* f = fopencookie(&c, "rb", io);
  if (f) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// The bytes a salvage walk reads that rejects every entry it is given.
uint64_t salvage_reads(const Bytes& image, size_t* entries) {
  CountedBytes c{&image};
  File owner(open_counted(c));
  EntryIterator it(owner.get(), image.size(), WalkMode::SALVAGE);
  *entries = 0;
  for (size_t guard = 0; guard < 100000; ++guard) {
    if (it.next().kind != StepKind::ENTRY) break;
    ++*entries;
    it.reject();
  }
  return c.read;
}
#endif

// Salvage reads a bounded number of bytes per archive byte, however many
// entries fail: every header needing a correction, or a run of overlapping
// valid-looking headers inside destroyed bytes.
TEST(EntryIterator, SalvageReadsALinearAmount) {
  SKIP_ON_WINDOWS("a stream of counted reads (fopencookie)");
#ifndef _WIN32
  for (int n : {40, 160}) {
    TempDir dir;
    make_dir(dir / "in");
    for (int i = 0; i < n; ++i) write_file(dir / ("in/f" + std::to_string(i)), random_bytes(200, static_cast<uint32_t>(i)));
    ASSERT_EQ(run_ozarn({"-c", "in", "a.ozarn"}, dir.path()).status, 0);
    const Bytes clean = read_file(dir / "a.ozarn");
    const auto placed = placed_entries(clean);

    Bytes flipped = clean;
    for (const auto& p : placed) flipped[p.header + 40] ^= 0x10;
    size_t found = 0;
    const uint64_t read = salvage_reads(flipped, &found);
    EXPECT_EQ(found, placed.size());
    EXPECT_LE(read, 3 * clean.size()) << n << " entries, every header flipped";

    // The entries after the first file replaced by headers 100 bytes apart,
    // each claiming a blob that ends at the fifth one after it: chains of
    // overlapping valid-looking headers.
    Bytes overlapping = clean;
    const Placed& victim = placed[1];
    EntryRecord fake;
    fake.path = "x";
    for (uint64_t at = victim.header; at + 500 < placed.back().header; at += 100) {
      fake.stored_size = fake.payload_size = fake.original_size = 500 - 81;
      const Bytes img = header_image(fake);
      std::copy(img.begin(), img.end(), overlapping.begin() + static_cast<long>(at));
    }
    const uint64_t read2 = salvage_reads(overlapping, &found);
    EXPECT_GT(found, 20u);
    EXPECT_LE(read2, 4 * clean.size()) << n << " entries, overlapping headers";
  }
#endif
}

// An archive stored as the last entry, without parity: its end marker lies
// right before the archive's own.  With its entry's header destroyed, none
// of its entries is taken.
TEST(EntryIterator, SalvageTakesNoEntryOfAnArchiveStoredLast) {
  TempDir dir;
  make_dir(dir / "in");
  write_file(dir / "in/a.bin", random_bytes(900, 1));
  write_file(dir / "in/b.bin", random_bytes(700, 2));
  ASSERT_EQ(run_ozarn({"-c", "in", "old.ozarn"}, dir.path()).status, 0);
  write_file(dir / "in/z.ozarn", read_file(dir / "old.ozarn"));
  ASSERT_EQ(run_ozarn({"-c", "-0", "-e", "0", "in", "a.ozarn"}, dir.path()).status, 0);
  Bytes image = read_file(dir / "a.ozarn");
  const auto placed = placed_entries(image);
  ASSERT_EQ(placed.back().path, "in/z.ozarn");
  std::fill(image.begin() + static_cast<long>(placed.back().header),
            image.begin() + static_cast<long>(placed.back().blob), 0xff);
  for (bool reject_all : {false, true}) {
    Walk w = walk(image, WalkMode::SALVAGE, reject_all);
    ASSERT_EQ(w.entries.size(), placed.size() - 1) << reject_all;
    for (size_t i = 0; i + 1 < placed.size(); ++i) EXPECT_EQ(w.entries[i].offset, placed[i].header);
    EXPECT_TRUE(w.end.marker_is_last);
    EXPECT_EQ(w.end.skipped_from, placed.back().header);
  }
}

}  // namespace
