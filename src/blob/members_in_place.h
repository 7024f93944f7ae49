// The members of an lzip payload unpacked on all workers, each straight
// into its own place in a sink that takes writes out of order (a file),
// and the sink then read back in order for the SHA-256: the speed of
// decoding the members side by side without holding any member's output.
#pragma once

#include <cstdint>

#include "blob/stream.h"

namespace ozarn {

enum class MembersInPlace {
  ok,            // unpacked into the sink, digest matches; *data_size set
  mismatch,      // every member unpacked, but the digest differs
  not_decided,   // one member, members that do not tile the payload, or one
                 // that fails on its own: the payload is to be decoded in one piece
  write_failed,  // errno tells why
};

// payload: size bytes, read with read_at from several threads at once.
// sink: empty, prepare_write_at() already true.  The data may add up to at
// most size_limit bytes.
MembersInPlace unpack_members_in_place(ByteSource& payload, uint64_t size, const uint8_t* digest, uint64_t size_limit,
                                       ByteSink& sink, uint64_t* data_size);

}  // namespace ozarn
