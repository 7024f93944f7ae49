// decode_entry_blob on crafted headers and blobs (see entry_input.h).
// Control byte: bit 0 structured input, bit 1 bound the output by the
// original size.  Whatever the input, a decoding that succeeds must hold
// data whose SHA-256 is the expected digest, and decompressed data must keep
// to the bound (a stored payload is its own size, checked by the callers);
// a structured input whose damage stays within t bits per codeword must
// decode to the original data with every flipped bit counted.  The
// streaming decoder, fed the blob in odd pieces, must come to the same
// outcome, data and count as the whole-buffer one.
#include <algorithm>

#include "entry_input.h"
#include "fuzz_support.h"
#include "pipeline/entry_decode.h"

using namespace ozarn;


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  ozarn_fuzz::EntryInput in;
  if (!ozarn_fuzz::parse_entry_input(data, size, in)) return 0;
  const EntryRecord& r = in.rec;

  if (!(in.control & 1)) {
    // The callers bound the output by the entry's original size; taken as it
    // is up to 4 MiB, else a bound from the input's size.  (The dictionary
    // that the decoder allocates follows the bound.)
    const uint64_t limit = (in.control & 2) ? std::min<uint64_t>(r.original_size, 4 << 20) : 64 * uint64_t{size} + 65536;
    std::vector<uint8_t> out;
    int corrected = -1;
    const int whole = decode_entry_blob(in.rest, in.rest_len, r.level, r.has_bch(), r.code_id(), r.digest.data(),
                                        r.payload_size, r.crc16, out, &corrected, limit);
    if (whole == 0) {
      FUZZ_CHECK(ozarn_fuzz::digest_of(out, r.digest.data()));
      if (r.level != 0) FUZZ_CHECK(out.size() <= limit);
      FUZZ_CHECK(corrected >= 0);
    }
    EntryBlobInfo info = blob_info_of(r);
    info.blob_size = in.rest_len;
    info.size_limit = limit;
    MemorySource src(in.rest, in.rest_len, 4093);
    MemorySink sink;
    int streamed_corrected = -1;
    uint64_t streamed_size = 0;
    const StreamDecodeStatus streamed = decode_entry_stream(src, info, sink, &streamed_corrected, &streamed_size);
    FUZZ_CHECK((streamed == StreamDecodeStatus::ok) == (whole == 0));
    if (whole == 0) {
      FUZZ_CHECK(sink.bytes == out);
      FUZZ_CHECK(streamed_size == out.size());
      FUZZ_CHECK(streamed_corrected == corrected);
    }
    // The unpacking stage alone, on the blob taken as a payload.
    std::vector<uint8_t> unpacked;
    if (unpack_payload(in.rest, in.rest_len, r.level, r.digest.data(), unpacked, limit)) {
      FUZZ_CHECK(ozarn_fuzz::digest_of(unpacked, r.digest.data()));
      if (r.level != 0) FUZZ_CHECK(unpacked.size() <= limit);
    }
    return 0;
  }

  ozarn_fuzz::BuiltEntry e;
  if (!ozarn_fuzz::build_entry(in, 16384, e)) return 0;
  const bool bch = e.enc.code != nullptr;
  std::vector<uint8_t> out;
  int corrected = -1;
  const uint64_t limit = (in.control & 2) ? e.data.size() : NO_SIZE_LIMIT;
  int rc = decode_entry_blob(e.blob.data(), e.blob.size(), e.enc.level_used, bch, bch ? e.enc.code->id : 0,
                             e.enc.digest.data(), e.enc.payload.size(), e.enc.crc16, out, &corrected, limit);
  if (rc == 0) FUZZ_CHECK(out == e.data);
  if (e.within) {
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(corrected == ozarn_fuzz::flipped_bits(e));
  }
  return 0;
}
