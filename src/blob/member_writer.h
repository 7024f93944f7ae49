// Compression of lzip members: the encoders of a thread, one member from a
// buffer, and a whole payload cut into members (blob/split.h) compressed on
// the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "blob/split.h"

struct LZ_Encoder;

namespace ozarn {

// The lzip coders take and give bytes this many at a time.
inline constexpr size_t LZ_IO_CHUNK = 65536;
// Members are never cut by lzlib itself.
inline constexpr unsigned long long LZ_MEMBER_SIZE = std::numeric_limits<unsigned long long>::max();

// A fresh encoder of level 1..9 (null when lzlib refuses the level's
// parameters); throws std::bad_alloc when no memory can be had.
LZ_Encoder* open_encoder(int level);
// A fresh or restarted encoder of level 1..9 from this thread's cache (null
// when lzlib refuses the level's parameters); throws std::bad_alloc when no
// memory can be had.  A restarted member is byte-identical to one from a
// fresh encoder.
LZ_Encoder* take_encoder(int level);
// Keeps e (which has finished its member) for this thread's next member of
// that level.
void give_back_encoder(int level, LZ_Encoder* e);

void close_encoder(LZ_Encoder* e);
struct EncoderCloser {
  void operator()(LZ_Encoder* e) const { close_encoder(e); }
};

// One lzip member at level 1..9; 0 or -1.  With give_up_at, compression
// stops once the member has reached that many bytes and 1 is returned with
// out empty (the member would be at least that long).
int lz_compress(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out,
                uint64_t give_up_at = UINT64_MAX);
// The compressed payload of data at level 1..9: one member up to the
// one-member limit, otherwise a multi-member stream whose members are made
// at the same time on the workers.  0 or -1; 1 with out empty when the
// output reaches give_up_at (or, for a multi-member stream, when a member
// comes out over 1/16 longer than its data).
int lz_compress_payload(const uint8_t* data, uint64_t size, int level, std::vector<uint8_t>& out,
                        uint64_t give_up_at = UINT64_MAX);

// A member of len bytes of data that has grown to out bytes is given up.
inline bool member_too_long(uint64_t len, uint64_t out) { return out >= len + len / 16 + LZ_IO_CHUNK; }

}  // namespace ozarn
