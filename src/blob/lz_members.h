// The members of a multi-member lzip payload, found from its end through
// the member sizes in their trailers:
//
//   member: | "LZIP" ver dict (6) | coded data | CRC32 (4) | data size (8) | member size (8) |
//
// The trailers are not protected by anything but the decoding itself: what
// they say only decides how the payload is cut into pieces that decode on
// their own, and each piece is then checked against what its trailer
// promised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ozarn {

inline constexpr uint64_t LZ_HEADER_SIZE = 6, LZ_TRAILER_SIZE = 20;

struct LzMember {
  uint64_t offset = 0, size = 0;            // its bytes in the payload
  uint64_t data_offset = 0, data_size = 0;  // its data in the entry's data
};

// What the trailers may claim: data sizes adding up to at most size_limit,
// no member above max_member bytes or max_data bytes of data.
struct LzMemberBounds {
  uint64_t size_limit = UINT64_MAX;
  uint64_t max_member = UINT64_MAX;
  uint64_t max_data = UINT64_MAX;
};

// Reads n payload bytes at offset; false when they cannot be had.
using PayloadRead = std::function<bool(uint64_t offset, uint8_t* dst, size_t n)>;

// The members of a payload of size bytes; false when there is only one,
// when the trailers do not tile the payload exactly, or when they claim
// more than the bounds allow (the payload is then decoded in one piece,
// which judges it).
bool find_lz_members(const PayloadRead& read, uint64_t size, const LzMemberBounds& bounds,
                     std::vector<LzMember>& members);
// The same over a payload held in memory.
bool find_lz_members(const uint8_t* payload, uint64_t size, const LzMemberBounds& bounds,
                     std::vector<LzMember>& members);

// The little-endian 64-bit number at p.
uint64_t get_le64(const uint8_t* p);

}  // namespace ozarn
