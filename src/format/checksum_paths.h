// The individual implementations behind crc16, crc32 and sha256, exposed so
// that the tests and benchmarks can run each path on its own and prove the
// fast ones equal to the portable ones.  Normal callers use checksum.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozarn {

// What the processor offers, probed once with CPUID.
bool cpu_has_sha_ni();  // SHA extensions with SSSE3 and SSE4.1
bool cpu_has_clmul();   // PCLMULQDQ with SSSE3 and SSE4.1

// Portable paths: slicing-by-16 tables for the CRCs, plain C++ for SHA-256.
uint16_t crc16_update_portable(uint16_t reg, const uint8_t* data, size_t len);
uint32_t crc32_portable(const uint8_t* data, size_t len);
void sha256_portable(const uint8_t* data, size_t len, uint8_t out[32]);

// Processor-specific paths; they may only be called when the matching
// cpu_has_* answers true.
uint16_t crc16_update_clmul(uint16_t reg, const uint8_t* data, size_t len);
uint32_t crc32_clmul(const uint8_t* data, size_t len);
void sha256_shani(const uint8_t* data, size_t len, uint8_t out[32]);

}  // namespace ozarn
