// Derives the seeds of the fuzz targets from archives that the program
// wrote (scripts/make_fuzz_corpus.sh runs it):
//
//   make_seeds OUT_DIR ARCHIVE...
//
//   OUT_DIR/container/     each archive as it is (also OUT_DIR/reading_ops/,
//                          OUT_DIR/salvage/ and OUT_DIR/heal_scan/)
//   OUT_DIR/legacy/        each archive rewritten in the legacy layout, with
//                          the blobs wrapped in Reed–Solomon levels 0..4
//   OUT_DIR/entry_decode/  control byte + header + path + blob of each entry
//   OUT_DIR/recover/       the same with level caps 0..3 and Reed–Solomon layers
//   OUT_DIR/rs/            blobs as payloads of the structured Reed–Solomon input
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file.h"
#include "format/container.h"
#include "repair/rs.h"
#include "support/rs_encoder.h"

using namespace ozarn;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes slurp(const std::string& path) {
  Bytes b;
  File f = open_file(path.c_str(), "rb");
  if (!f) return b;
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) b.insert(b.end(), buf, buf + n);
  return b;
}

void spill(const fs::path& path, const Bytes& b) {
  fs::create_directories(path.parent_path());
  File f = open_file(path.c_str(), "wb");
  if (!f || (!b.empty() && std::fwrite(b.data(), 1, b.size(), f.get()) != b.size())) {
    std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

struct Entry {
  EntryRecord rec;
  Bytes image;  // header + path + blob as stored
  Bytes blob;
};

std::vector<Entry> entries_of(const std::string& path, const Bytes& bytes) {
  uint8_t version = 0;
  uint32_t count = 0;
  uint64_t size = 0, marker = 0;
  EntryList list;
  std::vector<Entry> out;
  if (read_entry_list(path.c_str(), &version, &count, &size, list, &marker) != 0) return out;
  for (const auto& item : list.items) {
    Entry e;
    e.image.assign(bytes.begin() + item.header_offset, bytes.begin() + item.header_offset + item.total_size);
    File f(fmemopen(e.image.data(), e.image.size(), "rb"));
    if (read_entry_header(f.get(), e.rec) != 0) continue;
    e.blob.assign(e.image.end() - e.rec.stored_size, e.image.end());
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR ARCHIVE...\n");
    return 1;
  }
  const fs::path out = argv[1];
  for (int a = 2; a < argc; ++a) {
    const std::string path = argv[a];
    const std::string name = fs::path(path).stem().string();
    const Bytes bytes = slurp(path);
    spill(out / "container" / name, bytes);
    spill(out / "reading_ops" / name, bytes);
    spill(out / "salvage" / name, bytes);
    spill(out / "heal_scan" / name, bytes);
    const std::vector<Entry> entries = entries_of(path, bytes);

    for (int rs = 0; rs <= RS_MAX_LEVEL; ++rs) {
      std::vector<ozarn_test::LegacyEntryPlan> plans;
      for (const auto& e : entries) {
        ozarn_test::LegacyEntryPlan s;
        s.path = e.rec.path;
        s.level = e.rec.level;
        s.flags = e.rec.flags;
        s.original_size = e.rec.original_size;
        s.payload_size = e.rec.payload_size;
        s.digest = e.rec.digest;
        s.mode = e.rec.mode;
        s.mtime = e.rec.mtime;
        s.code_id = e.rec.has_bch() ? e.rec.code_id() : 0;
        s.crc16 = e.rec.crc16;
        s.rs_level = e.blob.empty() ? 0 : static_cast<uint8_t>(rs);
        s.blob = s.rs_level ? ozarn_test::ref_rs_encode_blob(e.blob, rs_parity_for_level(rs)) : e.blob;
        plans.push_back(std::move(s));
      }
      spill(out / "legacy" / (name + "-rs" + std::to_string(rs)), ozarn_test::legacy_archive(plans));
    }

    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.rec.is_directory()) continue;
      const std::string id = name + "-" + std::to_string(i);
      Bytes seed = e.image;
      seed.insert(seed.begin(), 0x02);  // raw input, output bounded by the original size
      spill(out / "entry_decode" / id, seed);
      spill(out / "blob" / id, seed);
      for (int level = 0; level <= 3; level += 3) {
        seed[0] = static_cast<uint8_t>(0x40 | (level << 1));
        spill(out / "recover" / (id + "-L" + std::to_string(level)), seed);
      }
      if (!e.blob.empty() && e.blob.size() <= 8192) {
        // The same entry behind a Reed–Solomon layer of level 2: the header's
        // stored size is not looked at by the target, only the blob that follows.
        Bytes wrapped(seed.begin(), seed.end() - e.blob.size());
        Bytes rsblob = ozarn_test::ref_rs_encode_blob(e.blob, rs_parity_for_level(2));
        wrapped.insert(wrapped.end(), rsblob.begin(), rsblob.end());
        wrapped[0] = static_cast<uint8_t>(0x40 | (2 << 3) | (3 << 1));
        spill(out / "recover" / (id + "-rs2"), wrapped);
        // Structured Reed–Solomon input: payload, then (read from the end)
        // no errors, level 2, structured.
        Bytes rs = e.blob;
        rs.insert(rs.end(), {0x00, 0x01, 0x01});
        spill(out / "rs" / id, rs);
      }
    }
  }
  return 0;
}
