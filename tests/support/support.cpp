/*
 * Supplies the tests with a temporary directory that removes itself, file reading and writing, and
 * repeatable test data. The byte generators depend only on length and seed, so a failing test can
 * be run again on the same input. Paths are taken as UTF-8 by the functions that open file
 * streams.
 */
#include "support/support.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/process.h"

namespace ozarn_test {

TempDir::TempDir() {
  std::string tmpl = ozarn::os::temp_dir() + "/ozarn-test-XXXXXX";
  if (!ozarn::os::make_temp_dir(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that tests took away, so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only at the next increment, by which time it is readable
    // again. Links are passed over because permissions() would change their target, perhaps
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms(0755), ec);
  }
  // The iterator does not yield the top directory itself.
  std::filesystem::permissions(path_, std::filesystem::perms(0755), ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ozarn_binary() { return OZARN_BINARY; }

namespace {

// A UTF-8 path as the streams take it: on Windows their narrow names go
// through the ANSI code page, which cannot hold every name.
std::filesystem::path stream_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// A file that cannot be opened reads as empty.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(stream_path(path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream o(stream_path(path), std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A final newline does not start a line of its own but stays in the result: "a\nb\n" gives "b\n".
std::string last_line(const std::string& text) {
  const size_t end = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Overwrites a file's contents while keeping its modification time, or giving it that of as_of
// when one is named. The time is read before anything is written, as writing changes it.
void damage_file(const std::string& path, const std::vector<uint8_t>& data, const std::string& as_of) {
  // The time to the nanosecond, through the program's own calls: the
  // library's on Windows keeps whole seconds only, and a file whose time
  // moved is a changed one to the record.
  ozarn::os::FileStatus when;
  if (ozarn::os::path_status((as_of.empty() ? path : as_of).c_str(), &when) != 0)
    throw std::runtime_error("damage_file: no file " + path);
  {
    // in | out keeps the existing file and writes over it in place; out alone, the fallback,
    // creates a missing one. The inner block closes the stream, flushing it before the size is
    // checked.
    std::fstream o(stream_path(path), std::ios::binary | std::ios::in | std::ios::out);
    if (!o) o.open(stream_path(path), std::ios::binary | std::ios::out);
    o.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // Writing 4 bytes over a 10-byte file leaves the last 6, so the old tail is cut off.
  if (std::filesystem::file_size(stream_path(path)) > data.size())
    std::filesystem::resize_file(stream_path(path), data.size());
  // Done last, because the writing and cutting above move the time.
  const int fd = ozarn::os::open(path.c_str(), ozarn::os::WRITE);
  const bool timed = fd >= 0 && ozarn::os::set_mtime(fd, when.mtime, when.mtime_nsec) == 0;
  if (fd >= 0) ozarn::os::close(fd);
  if (!timed) throw std::runtime_error("damage_file: cannot set the time of " + path);
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> text_bytes(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "codeword ", "parity ", "decode\n", "bit ", "blob ", "CRC "};
  std::vector<uint8_t> out;
  uint32_t x = seed;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    // The low bits of this generator repeat after a few steps, so higher ones choose: seed 1 gives
    // x = 1103527590, x >> 16 = 16838, and word 6, "blob ".
    const char* w = words[(x >> 16) % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

std::vector<uint8_t> source_like_text(size_t n, uint32_t seed) {
  // Xorshift never leaves zero; the 32-bit seed cannot touch the constant's upper half, so the
  // state cannot start there.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char* syllables[] = {"ar", "chi", "ve", "en", "try", "co", "de", "par", "i", "ty", "blo", "ck",
                                    "re", "pa", "ir", "st", "or", "ed", "si", "ze", "of", "fs", "et", "na",
                                    "me", "bu", "f", "le", "ngth", "cou", "nt", "wo", "rd", "ma", "sk"};
  constexpr size_t SYLLABLES = sizeof syllables / sizeof *syllables;
  std::vector<std::string> words;
  for (int i = 0; i < 200; ++i) {
    std::string w;
    for (uint64_t k = 0, parts = 1 + next() % 3; k < parts; ++k) w += syllables[next() % SYLLABLES];
    if (next() % 4 == 0) {
      w += '_';
      w += syllables[next() % SYLLABLES];
    }
    words.push_back(w);
  }
  auto word = [&]() -> const std::string& {
    uint64_t a = next() % words.size(), b = next() % words.size();
    // The product of two draws favours low indices: with 200 words, draws of 20 and 30 give 600 /
    // 200 = 3, and the largest index is 199 * 199 / 200 = 198.
    return words[a * b / words.size()];  // common words far more often than rare ones
  };
  static const char* joins[] = {" ", "(", ", ", " = ", "->", "::", ".", " + ", " < ", ") ", " && ", "[", "] "};
  constexpr size_t JOINS = sizeof joins / sizeof *joins;
  std::string out;
  int depth = 0;
  while (out.size() < n) {
    out.append(static_cast<size_t>(2 * depth), ' ');
    if (next() % 8 == 0) {
      out += "// ";
      for (uint64_t k = 0, m = 3 + next() % 8; k < m; ++k) out += word() + (k + 1 < m ? " " : "\n");
      continue;
    }
    for (uint64_t k = 0, m = 1 + next() % 7; k < m; ++k) {
      if (next() % 12 == 0)
        out += std::to_string(next() % 4096);
      else
        out += word();
      if (k + 1 < m) out += joins[next() % JOINS];
    }
    // Opening a block at depth 5 falls through to closing one, and closing at depth 0 falls
    // through to a plain statement, so depth stays within 0 to 5.
    switch (next() % 6) {
      case 0:
        if (depth < 5) {
          out += " {\n";
          ++depth;
          break;
        }
        [[fallthrough]];
      case 1:
        if (depth > 0) {
          out += ";\n";
          // Decremented first, so the brace lines up with the line that opened the block.
          out.append(static_cast<size_t>(2 * --depth), ' ');
          out += "}\n";
          break;
        }
        [[fallthrough]];
      default:
        out += ";\n";
    }
  }
  out.resize(n);
  return {out.begin(), out.end()};
}
bool file_exists(const std::string& path) {
  ozarn::os::FileStatus st;
  return ozarn::os::link_status(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { std::filesystem::create_directories(path); }

// Gives names only, without the directory; a directory that cannot be opened gives an empty list.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().rfind(".ozarn-tmp-", 0) == 0) v.push_back(it->path().filename().string());
  return v;
}

}  // namespace ozarn_test
