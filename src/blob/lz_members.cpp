/*
 * Walks a payload backwards from its end, where each member's trailer gives the size that leads to
 * the end of the member before it, then reverses the list and sums the data sizes into offsets.
 * The in-memory overload runs the same walk through a memcpy reader. When the result is false,
 * members may hold a partial list.
 */
#include "blob/lz_members.h"

#include <algorithm>
#include <cstring>

namespace ozarn {

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool find_lz_members(const PayloadRead& read, uint64_t size, const LzMemberBounds& bounds,
                     std::vector<LzMember>& members) {
  members.clear();
  uint64_t end = size, total = 0;
  uint8_t trailer[16], magic[4];
  while (end > 0) {
    if (end < LZ_HEADER_SIZE + LZ_TRAILER_SIZE || !read(end - sizeof trailer, trailer, sizeof trailer)) return false;
    const uint64_t data_size = get_le64(trailer), member = get_le64(trailer + 8);
    // A member of at least 26 bytes makes end shrink each round, so the walk terminates. The
    // subtraction cannot wrap, because this same test keeps total within size_limit.
    if (member < LZ_HEADER_SIZE + LZ_TRAILER_SIZE || member > end || member > bounds.max_member ||
        data_size > bounds.max_data || data_size > bounds.size_limit - total)
      return false;
    const uint64_t start = end - member;
    if (!read(start, magic, sizeof magic) || std::memcmp(magic, "LZIP", 4) != 0) return false;
    total += data_size;
    members.push_back({start, member, 0, data_size});
    end = start;
  }
  std::reverse(members.begin(), members.end());
  uint64_t at = 0;
  for (LzMember& m : members) {
    m.data_offset = at;
    at += m.data_size;
  }
  return members.size() > 1;
}

bool find_lz_members(const uint8_t* payload, uint64_t size, const LzMemberBounds& bounds,
                     std::vector<LzMember>& members) {
  return find_lz_members(
      [&](uint64_t offset, uint8_t* dst, size_t n) {
        std::memcpy(dst, payload + offset, n);
        return true;
      },
      size, bounds, members);
}

}  // namespace ozarn
