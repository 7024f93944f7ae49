// An lzip decoder that runs out of memory says nothing about the data it was
// given: the failure ends the run as "out of memory" (std::bad_alloc), never
// as a verdict on the entry.
#pragma once

struct LZ_Decoder;

namespace ozarn {

// Throws std::bad_alloc when the decoder is null (it could not be opened) or
// has run out of memory.
void lz_throw_if_out_of_memory(LZ_Decoder* d);

}  // namespace ozarn
