// Restoring a damaged archive's blocks from a record of the first format
// (GF(2^8) groups with a codeword map) into a temporary working copy; the
// archive itself is only read.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "blob/layout.h"
#include "common/diag.h"
#include "common/progress.h"
#include "common/signals.h"
#include "recovery/gf256.h"
#include "recovery/io.h"
#include "recovery/layout.h"
#include "recovery/messages.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"
#include "recovery/restore_groups.h"

namespace ozarn {

using namespace record_msg;

namespace {

constexpr uint64_t FOREIGN_SHARE = 16;

enum BlockState : uint8_t { GOOD = 0, DAMAGED = 1, UNKNOWN = 2 };

struct Work {
  const RecordReader& rec;
  const RecordHeader& h;
  int image;            // the archive, then the working copy
  uint64_t image_size;  // bytes in it; blocks past the end read as zeros
  std::vector<uint8_t> state;
  std::vector<uint8_t> written;  // blocks the BCH pass wrote into since the last recheck
  uint64_t B() const { return h.block_size; }
  uint64_t block_bytes(uint64_t i) const { return std::min<uint64_t>(B(), h.archive_size - i * B()); }

  bool read_block(uint64_t i, uint8_t* out) const { return read_padded(image, image_size, out, B(), i * B()); }
  bool matches(uint64_t i, const uint8_t* block) const {
    const BlockHash* want = rec.block_hash_of(i);
    return want && block_hash(block, B()) == *want;
  }
  bool damaged_in(uint64_t begin, uint64_t end) const {
    for (uint64_t i = begin / B(); i * B() < end && i < state.size(); ++i)
      if (state[i] == DAMAGED) return true;
    return false;
  }
};

// Blocks classified per read: one system call for a run of them.
constexpr uint64_t CLASSIFY_RUN_BYTES = uint64_t{1} << 20;

// Classifies every block of the working copy against the index.
bool classify(Work& w, uint64_t* damaged) {
  const uint64_t B = w.B(), run = std::max<uint64_t>(1, CLASSIFY_RUN_BYTES / B);
  std::vector<uint8_t> blocks(run * B);
  *damaged = 0;
  Progress progress(w.h.data_blocks * B);
  for (uint64_t first = 0; first < w.h.data_blocks; first += run) {
    const uint64_t n = std::min(run, w.h.data_blocks - first);
    if (!read_padded(w.image, w.image_size, blocks.data(), n * B, first * B)) return false;
    for (uint64_t k = 0; k < n; ++k) {
      const uint64_t i = first + k;
      progress.add_done(B);
      if (!w.rec.block_hash_of(i))
        w.state[i] = UNKNOWN;
      else if (!w.matches(i, blocks.data() + k * B))
        w.state[i] = DAMAGED, ++*damaged;
    }
  }
  return true;
}

// Damaged blocks that match their hash again become good; their number.
// Only blocks the BCH pass wrote into can have changed since they were
// last found damaged.
uint64_t recheck(Work& w) {
  std::vector<uint8_t> block(w.B());
  uint64_t fixed = 0;
  for (uint64_t i = 0; i < w.h.data_blocks; ++i) {
    if (w.state[i] != DAMAGED || !w.written[i]) continue;
    w.written[i] = 0;
    if (!w.read_block(i, block.data())) continue;
    if (w.matches(i, block.data())) w.state[i] = GOOD, ++fixed;
  }
  return fixed;
}

// Puts back the corrected bytes of every codeword that touches a damaged
// block and decodes; only bytes inside damaged blocks are written.
void bch_pass(Work& w) {
  std::vector<uint8_t> cw;
  uint64_t positions[BCH_MAX_POSITIONS];
  for (const MapRow& row : w.rec.map()) {
    const BchCode* code = bch_code_by_id(row.code_id);
    if (!code || row.stored_size == 0) continue;
    if (!w.damaged_in(row.blob_offset, row.blob_offset + row.stored_size)) continue;
    const BlobLayout lay = blob_layout(code, row.payload_size);
    for (uint64_t c = 0; c < lay.codewords(); ++c) {
      const uint64_t len = lay.data_len(c);
      const uint64_t at = row.blob_offset + lay.codeword_offset(c), size = lay.codeword_len(c);
      if (!w.damaged_in(at, at + size)) continue;
      cw.resize(size);
      if (!read_padded(w.image, w.image_size, cw.data(), size, at)) continue;
      const int n = bch_locate_errors(cw.data(), size, len, *code, positions);
      if (n <= 0) continue;
      for (int e = 0; e < n; ++e) cw[positions[e] / 8] ^= static_cast<uint8_t>(0x80 >> (positions[e] % 8));
      if (bch_locate_errors(cw.data(), size, len, *code, positions) != 0) continue;
      for (int e = 0; e < n; ++e) {
        const uint64_t byte = at + positions[e] / 8;
        if (byte < w.h.archive_size && w.state[byte / w.B()] == DAMAGED) {
          (void)pwrite_exact(w.image, &cw[positions[e] / 8], 1, byte);
          w.written[byte / w.B()] = 1;
        }
      }
    }
  }
}

// Solves one group; the number of blocks restored.
uint64_t restore_group(Work& w, uint64_t g) {
  const uint64_t G = w.h.groups, K = max_columns(w.h), B = w.B();
  const uint64_t cols = group_columns(w.h, g), rows = group_rows(w.h, g);
  std::vector<uint64_t> erased;
  for (uint64_t c = 0; c < cols; ++c)
    if (w.state[c * G + g] == DAMAGED) erased.push_back(c);
  if (erased.empty()) return 0;
  const uint64_t e = erased.size();
  std::vector<uint64_t> used;
  std::vector<uint8_t> syn;
  syn.reserve(e * B);
  std::vector<uint8_t> parity(B);
  for (uint64_t j = 0; j < rows && used.size() < e; ++j) {
    if (!w.rec.read_parity(j * G + g, parity.data())) continue;
    used.push_back(j);
    syn.insert(syn.end(), parity.begin(), parity.end());
  }
  if (used.size() < e) return 0;
  std::vector<uint8_t> block(B);
  for (uint64_t c = 0, next = 0; c < cols; ++c) {
    if (next < e && erased[next] == c) {
      ++next;
      continue;
    }
    if (!w.read_block(c * G + g, block.data())) return 0;
    for (uint64_t a = 0; a < e; ++a)
      gf256_mul_add(gf256_cauchy(static_cast<int>(K), static_cast<int>(used[a]), static_cast<int>(c)), block.data(),
                    syn.data() + a * B, B);
  }
  std::vector<uint8_t> m(e * e);
  for (uint64_t a = 0; a < e; ++a)
    for (uint64_t b = 0; b < e; ++b)
      m[a * e + b] = gf256_cauchy(static_cast<int>(K), static_cast<int>(used[a]), static_cast<int>(erased[b]));
  if (!gf256_invert(m, static_cast<int>(e))) return 0;
  uint64_t restored = 0;
  for (uint64_t b = 0; b < e; ++b) {
    std::fill(block.begin(), block.end(), 0);
    for (uint64_t a = 0; a < e; ++a) gf256_mul_add(m[b * e + a], syn.data() + a * B, block.data(), B);
    const uint64_t i = erased[b] * G + g;
    if (!w.matches(i, block.data()) || !pwrite_exact(w.image, block.data(), w.block_bytes(i), i * B)) continue;
    w.state[i] = GOOD;
    ++restored;
  }
  return restored;
}

std::string temp_directory() {
  return os::temp_dir();
}

}  // namespace

void restore_groups(const char* archive, const std::string& record_path, const RecordReader& record,
                    uint64_t record_size, RemoveOnSignal& guard_, GroupsResult& out) {
  const RecordReader* rec = &record;
  std::string& temp_ = out.temp;
  uint64_t &damaged = out.damaged, &bch_fixed = out.bch_fixed, &restored = out.restored, &lost = out.lost;
  const RecordHeader& h = rec->header();
  Descriptor afd(os::open(archive, os::READ));
  os::FileStatus st;
  if (afd.fd < 0 || os::fd_status(afd.fd, &st) != 0) return;  // the reading code reports it
  const uint64_t size = static_cast<uint64_t>(st.size);
  // Grown since, or shorter by more than the whole record could give back.
  if (size > h.archive_size || h.archive_size - size > record_size) {
    report(FOREIGN, record_path.c_str(), archive);
    return;
  }
  // First look at the archive in place: an intact one needs no copy.
  Work w{*rec, h, afd.fd, size, std::vector<uint8_t>(h.data_blocks, GOOD), std::vector<uint8_t>(h.data_blocks, 0)};
  uint64_t before = 0, after = 0;
  if (!classify(w, &before)) return;
  if (before == 0 && size == h.archive_size) return;
  std::string name = temp_directory() + "/ozarn-image-XXXXXX";
  int fd;
  {
    DeferSignals defer;
    fd = os::make_temp(name);
    if (fd >= 0) guard_.arm(name);
  }
  if (fd < 0) {
    report(NO_WORK_COPY, archive, std::strerror(errno));
    return;
  }
  temp_ = name;
  Descriptor image(fd);
  if (!copy_prefix(afd.fd, size, fd, h.archive_size)) {
    report(NO_WORK_COPY, archive, std::strerror(errno));
    os::unlink(temp_.c_str());
    temp_.clear();
    return;
  }
  w.image = fd;
  w.image_size = h.archive_size;
  // BCH first, then the record; a restored block can let a codeword that
  // spans it decode on the next round, which may free a group in turn.
  bch_pass(w);
  bch_fixed = recheck(w);
  after = before - bch_fixed;
  // A record that matches almost none of the blocks it knows (damage
  // beyond its reach leaves far more intact) belongs to another archive.
  uint64_t known = 0;
  for (uint8_t s : w.state) known += s != UNKNOWN;
  if ((known - after) * FOREIGN_SHARE < known && after > h.parity_blocks) {
    report(FOREIGN, record_path.c_str(), archive);
    os::unlink(temp_.c_str());
    temp_.clear();
    return;
  }
  damaged = before;
  for (uint64_t left = after; left > 0;) {
    uint64_t gained = 0;
    Progress progress(h.data_blocks * h.block_size);  // the blocks read for the groups
    for (uint64_t g = 0; g < h.groups; ++g) {
      gained += restore_group(w, g);
      progress.add_done(group_columns(h, g) * h.block_size);
    }
    restored += gained;
    if (gained == 0) break;
    bch_pass(w);
    const uint64_t more = recheck(w);
    bch_fixed += more;
    left -= gained + more;
    if (more == 0) break;
  }
  lost = damaged - bch_fixed - restored;
  out.told = true;
  if (lost > 0) report(NOT_RESTORED, record_path.c_str(), static_cast<unsigned long long>(lost));
}

}  // namespace ozarn
