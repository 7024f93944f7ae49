// The BCH pass of restoration: entries found by walking the archive itself
// (a record keeps no map of them), codewords decoded only where damage is,
// and a correction accepted only when the corrected word decodes clean.
#include "recovery/bch_pass.h"

#include <algorithm>

#include "bch/catalogue.h"
#include "bch/decode.h"
#include "blob/layout.h"
#include "common/file.h"
#include "format/entry_iterator.h"
#include "recovery/io.h"
#include "recovery/record.h"

namespace ozarn {

void bch_pass(const char* archive, uint64_t have, uint64_t size, uint64_t block_size,
              const std::vector<uint8_t>& damaged, const std::function<void(uint64_t, uint64_t, uint8_t)>& fix) {
  File f = open_file(archive, "rb");
  if (!f) return;
  const int fd = fileno(f.get());
  // Asks whether the half-open byte range [begin, end) meets a damaged block. With 4096-byte
  // blocks, [5000, 9000) looks at blocks 1 and 2, since block 3 starts at 12288. A block in
  // another state, such as unknown, does not count, and blocks beyond the end of the vector are
  // ignored.
  auto damaged_in = [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin / block_size; i * block_size < end && i < damaged.size(); ++i)
      if (damaged[i] == BLOCK_DAMAGED) return true;
    return false;
  };
  EntryIterator it(f.get(), have, WalkMode::SALVAGE);
  std::vector<uint8_t> cw;
  uint64_t positions[BCH_MAX_POSITIONS];
  uint64_t done_to = 0;  // entries found twice by a scan are decoded once
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) return;
    if (step.kind != StepKind::ENTRY) continue;
    const EntryRecord& rec = step.rec;
    const BchCode* code = rec.has_bch() && !rec.is_directory() ? bch_code_by_id(rec.code_id()) : nullptr;
    if (!code || step.blob_offset < done_to || step.blob_offset > have) continue;
    // An entry cut off by the end of the file is clipped to the bytes present. The test above has
    // ruled out a blob_offset past have, so the subtraction cannot wrap.
    const uint64_t stored = std::min(rec.stored_size, have - step.blob_offset);
    done_to = step.blob_offset + stored;
    if (!damaged_in(step.blob_offset, done_to)) continue;
    const BlobLayout lay = blob_layout(code, rec.payload_size);
    for (uint64_t c = 0; c < lay.codewords(); ++c) {
      const uint64_t len = lay.data_len(c);
      const uint64_t at = step.blob_offset + lay.codeword_offset(c), n = lay.codeword_len(c);
      if (at + n > done_to) break;
      if (!damaged_in(at, at + n)) continue;
      cw.resize(n);
      if (!pread_exact(fd, cw.data(), n, at)) continue;
      const int e = bch_locate_errors(cw.data(), n, len, *code, positions);
      if (e <= 0) continue;
      // Positions count bits from the most significant bit of byte 0: position 10 flips 0x20 in
      // byte 1.
      for (int x = 0; x < e; ++x) cw[positions[x] / 8] ^= static_cast<uint8_t>(0x80 >> (positions[x] % 8));
      if (bch_locate_errors(cw.data(), n, len, *code, positions) != 0) continue;
      // A codeword may reach into blocks that are not damaged, and corrections there are dropped.
      // Two flipped bits in one byte give two calls with the same value, as cw already holds the
      // final byte.
      for (int x = 0; x < e; ++x) {
        const uint64_t byte = at + positions[x] / 8;
        if (byte < size && damaged[byte / block_size] == BLOCK_DAMAGED)
          fix(byte / block_size, byte, cw[positions[x] / 8]);
      }
    }
  }
}

}  // namespace ozarn
