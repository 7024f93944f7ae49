// An archive checker for the tests, written from the file layout alone and
// sharing no code with the program: it walks an archive, checks every header
// CRC-32 with its own bitwise CRC-32, recomputes each payload's CRC-16 and
// every codeword's parity with bitwise references (the generator polynomials
// are taken from the program's pool, which the BCH tests prove), decompresses
// lzip payloads with the real `lzip` tool and checks the SHA-256 of the data
// with its own SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ozarn_test {

struct CheckedEntry {
  std::string path;
  uint8_t level = 0;
  uint8_t flags = 0;
  uint16_t code_id = 0;
  uint64_t original_size = 0;
  uint64_t stored_size = 0;
  uint64_t payload_size = 0;
  std::array<uint8_t, 32> digest{};
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t crc16 = 0;
  uint64_t header_offset = 0;
  std::vector<uint8_t> data;  // the file's bytes, recovered independently
};

struct CheckedArchive {
  uint32_t header_count = 0;
  std::vector<CheckedEntry> entries;
};

// Empty string when the archive is sound, else a description of the first
// fault found.  Every entry's data is recovered into `out`.
std::string check_archive(const std::string& path, CheckedArchive& out);

// Where each entry of a sound archive image lies, by plain arithmetic on the
// layout (header at 16, path length at 0, stored size at 14, 80-byte headers).
struct PlacedEntry {
  uint64_t header = 0, blob = 0, end = 0;  // header offset, first blob byte, one past the blob
  std::string path;
};
std::vector<PlacedEntry> placed_entries(const std::vector<uint8_t>& image);
// The little-endian integer of width bytes at off.
uint64_t read_le(const std::vector<uint8_t>& image, size_t off, int width);

// Independent references, also usable on their own.
uint32_t ref_crc32(const uint8_t* p, size_t n);
uint16_t ref_crc16(const uint8_t* p, size_t n);
std::array<uint8_t, 32> ref_sha256(const uint8_t* p, size_t n);
// Parity bytes of one codeword's data under catalogue code id (bit by bit).
std::vector<uint8_t> ref_parity(uint16_t code_id, const uint8_t* data, size_t len);
// m and t of a catalogue id from the catalogue's rule (8·m·t <= 2^m - 1,
// ids in order of m then t); false for an id outside 1..82.
bool ref_code_params(uint16_t code_id, int& m, int& t);
// Decompresses with `lzip -dc`; false when lzip rejects the member.
bool lzip_decompress(const std::vector<uint8_t>& member, std::vector<uint8_t>& out);

}  // namespace ozarn_test
