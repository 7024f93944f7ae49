#include "blob/lz_memory.h"

#include <cstdint>
// lzlib.h needs uint8_t declared first.
#include <lzlib.h>

#include <new>

namespace ozarn {

void lz_throw_if_out_of_memory(LZ_Decoder* d) {
  if (!d || LZ_decompress_errno(d) == LZ_mem_error) throw std::bad_alloc();
}

}  // namespace ozarn
