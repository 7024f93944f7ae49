// The members of an lzip payload unpacked on all workers, each straight
// into its own place in a file, and the file then read back in order for
// the SHA-256: the speed of decoding the members side by side without
// holding any member's output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/stream.h"

namespace ozarn {

// All n bytes from offset of a source read out of order; false when it
// ends early or fails.
bool read_exact_at(ByteSource& src, uint64_t offset, uint8_t* dst, size_t n);

enum class MembersResult {
  ok,            // unpacked into the file, digest matches; *size set
  mismatch,      // every member unpacked, but the digest differs
  not_decided,   // one member, members that do not tile the payload, or one
                 // that fails on its own: decode the payload in one piece
  write_failed,  // errno tells why
};

// payload: size bytes, read with read_at from several threads at once.
// fd: an empty file written with pwrite and read with pread.  The data may
// add up to at most size_limit bytes.
MembersResult unpack_members_into(ByteSource& payload, uint64_t size, const uint8_t* digest, uint64_t size_limit,
                                  int fd, uint64_t* data_size);

}  // namespace ozarn
