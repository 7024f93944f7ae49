// Integrity functions: CRC-16 over payloads, CRC-32 over entry headers,
// SHA-256 over file data.  All pure; none fails.
//
//   crc16: CRC-16/IBM-3740 (poly 0x1021, init 0xFFFF, no reflection, no xorout)
//          check("123456789") = 0x29B1, crc16("") = 0xFFFF
//   crc32: CRC-32/ISO-HDLC (reflected 0xEDB88320, init and xorout 0xFFFFFFFF)
//          check("123456789") = 0xCBF43926, crc32("") = 0
//   sha256: FIPS 180-4, 32-byte digest in the standard big-endian order
#pragma once

#include <cstddef>
#include <cstdint>

namespace ozarn {

uint16_t crc16(const uint8_t* data, size_t len);
uint32_t crc32(const uint8_t* data, size_t len);
void sha256(const uint8_t* data, size_t len, uint8_t out[32]);

// Continues a CRC-16 register over more bytes: crc16(a ‖ b) =
// crc16_update(crc16(a), b).  crc16(x) = crc16_update(0xFFFF, x).
uint16_t crc16_update(uint16_t reg, const uint8_t* data, size_t len);

// Register after feeding n zero bytes into reg, in O(log n) steps.  With
// it the CRC-16 of a message with one range changed follows from the old
// CRC-16 (the CRC is affine in the message):
//   crc16(M xor D) = crc16(M) xor crc16_zeros(crc16_update(0, D[o..o+l)), len(M) - o - l)
uint16_t crc16_zeros(uint16_t reg, uint64_t n);

// SHA-256 fed in pieces: the digest of the concatenation of every update,
// the same as sha256 of the whole.  final() ends it; update after final is
// not allowed.
class Sha256 {
 public:
  Sha256();
  void update(const uint8_t* data, size_t len);
  void final(uint8_t out[32]);

 private:
  uint32_t state_[8];
  uint8_t block_[64];
  size_t used_ = 0;    // bytes waiting in block_
  uint64_t total_ = 0;  // bytes fed so far
};

// Builds the CRC tables now (they are otherwise built on first use).
void checksum_init();

}  // namespace ozarn
