// What only the Windows build meets: names Windows cannot hold, wide and
// long names, the read-only attribute, a file held open by another program,
// and sizes beyond 32 bits.  Built for Windows only.
#include <gtest/gtest.h>
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "format/checksum.h"
#include "common/file.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"
#include "support/archive_builder.h"
#include "support/support.h"

namespace {

namespace os = ozarn::os;
using ozarn_test::RunResult;
using ozarn_test::TempDir;
using ozarn_test::bytes_of;
using ozarn_test::dir_entry;
using ozarn_test::file_entry;
using ozarn_test::read_file;
using ozarn_test::run_ozarn;
using ozarn_test::write_file;

// Whole files through the system's own calls, for paths of any length.
void put(const std::string& path, const std::vector<uint8_t>& data) {
  const int fd = os::open(path.c_str(), os::WRITE | os::CREATE | os::TRUNCATE);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(os::write(fd, data.data(), data.size()), static_cast<int64_t>(data.size()));
  os::close(fd);
}

std::vector<uint8_t> get(const std::string& path) {
  std::vector<uint8_t> out;
  const int fd = os::open(path.c_str(), os::READ);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (int64_t n; (n = os::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  os::close(fd);
  return out;
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::recursive_directory_iterator(os::widen(dir)))
    v.push_back(os::narrow(std::filesystem::relative(e.path(), os::widen(dir)).generic_wstring()));
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WindowsNames, EntriesWindowsCannotHoldAreRefusedAndTheRestExtracted) {
  ozarn::checksum_init();
  TempDir t;
  const std::vector<std::string> refused = {"a:b.txt", "what?.txt", "pipe|d", "star*", "quote\"d", "lt<gt>",
                                            "back\\slash", "ctl\x01.txt", "trailing.", "trailing ", "CON",
                                            "nul.txt", "Com1", "lpt9.log", "sub/aux", "PRN /x.txt",
                                            // bytes that are no UTF-8 would come back as other characters
                                            "bad\xee.txt", "cut\xc3", "sub/over\xc0\xaflong"};
  std::vector<ozarn_test::TestEntry> entries = {dir_entry("sub/"), file_entry("good.txt", bytes_of("kept"))};
  for (const auto& n : refused) entries.push_back(file_entry(n, bytes_of("never written")));
  entries.push_back(file_entry("sub/also good.txt", bytes_of("kept too")));
  ozarn_test::build_archive(t / "names.ozarn", entries);

  RunResult r = run_ozarn({"-d", "names.ozarn", "out"}, t.path());
  EXPECT_EQ(r.status, 2) << r.err;
  for (const auto& n : refused)
    EXPECT_NE(r.err.find("ozarn: " + n + ": not extracted, '"), std::string::npos) << n << "\n" << r.err;
  EXPECT_NE(r.err.find("'PRN ' cannot be a file name on this system"), std::string::npos) << r.err;
  EXPECT_EQ(files_below(t / "out"), (std::vector<std::string>{"good.txt", "sub", "sub/also good.txt"}));
  EXPECT_EQ(read_file(t / "out/good.txt"), bytes_of("kept"));
  // Testing reads every entry: nothing is wrong with the archive itself.
  EXPECT_EQ(run_ozarn({"-t", "names.ozarn"}, t.path()).status, 0);
}

TEST(WindowsNames, WideAndLongNamesGoThroughCreateAndExtract) {
  TempDir t;
  // Beyond the classic 260 characters, with names beyond ASCII on the way.
  std::string rel = "tree";
  while (rel.size() < 300) rel += "/ünïcödé-日本語-" + std::to_string(rel.size());
  ASSERT_EQ(std::filesystem::create_directories(os::widen(t / rel)), true);
  const std::vector<uint8_t> data = ozarn_test::random_bytes(5000, 7);
  put(t / (rel + "/файл.bin"), data);
  put(t / "tree/ß.txt", bytes_of("short"));

  RunResult c = run_ozarn({"-c", "tree", "w.ozarn"}, t.path());
  ASSERT_EQ(c.status, 0) << c.err;
  RunResult d = run_ozarn({"-d", "w.ozarn", "out"}, t.path());
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(get(t / ("out/" + rel + "/файл.bin")), data);
  EXPECT_EQ(get(t / "out/tree/ß.txt"), bytes_of("short"));
  RunResult l = run_ozarn({"-l", "w.ozarn"}, t.path());
  EXPECT_NE(l.out.find("/файл.bin"), std::string::npos) << l.out;
  EXPECT_EQ(files_below(t / "tree"), files_below(t / "out/tree"));
}

TEST(WindowsNames, BackslashesOnTheCommandLineSeparate) {
  TempDir t;
  ozarn_test::make_dir(t / "in/deep");
  write_file(t / "in/deep/f.txt", std::string("x"));
  RunResult c = run_ozarn({"-c", "in\\deep", "sub\\..\\d.ozarn"}, t.path());
  ASSERT_EQ(c.status, 0) << c.err;
  RunResult l = run_ozarn({"-l", "d.ozarn"}, t.path());
  EXPECT_NE(l.out.find("deep/f.txt"), std::string::npos) << l.out;
}

TEST(WindowsMetadata, ReadOnlyAttributeIsStoredAndRestored) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  write_file(t / "in/ro.txt", std::string("read only"));
  write_file(t / "in/rw.txt", std::string("writable"));
  ASSERT_TRUE(SetFileAttributesW(os::widen(t / "in/ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(run_ozarn({"-c", "in", "m.ozarn"}, t.path()).status, 0);
  RunResult i = run_ozarn({"-i", "m.ozarn"}, t.path());
  EXPECT_NE(i.out.find("r--r--r--"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("rw-r--r--"), std::string::npos) << i.out;
  EXPECT_NE(i.out.find("rwxr-xr-x"), std::string::npos) << i.out;
  SetFileAttributesW(os::widen(t / "in/ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);

  RunResult d = run_ozarn({"-d", "m.ozarn", "out"}, t.path());
  ASSERT_EQ(d.status, 0) << d.err;
  const DWORD ro = GetFileAttributesW(os::widen(t / "out/in/ro.txt").c_str());
  const DWORD rw = GetFileAttributesW(os::widen(t / "out/in/rw.txt").c_str());
  EXPECT_TRUE(ro != INVALID_FILE_ATTRIBUTES && (ro & FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(rw != INVALID_FILE_ATTRIBUTES && !(rw & FILE_ATTRIBUTE_READONLY));
  // The modification time comes back with it.
  os::FileStatus a, b;
  ASSERT_EQ(os::path_status((t / "in/rw.txt").c_str(), &a), 0);
  ASSERT_EQ(os::path_status((t / "out/in/rw.txt").c_str(), &b), 0);
  EXPECT_EQ(a.mtime, b.mtime);
  // A second extraction replaces the read-only file as it would on Linux.
  RunResult again = run_ozarn({"-d", "-y", "m.ozarn", "out"}, t.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(t / "out/in/ro.txt"), bytes_of("read only"));
}

TEST(WindowsFiles, ArchiveHeldOpenWithoutSharingIsLeftIntact) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  write_file(t / "in/a.txt", std::string("first"));
  ASSERT_EQ(run_ozarn({"-c", "in", "h.ozarn"}, t.path()).status, 0);
  const std::vector<uint8_t> before = read_file(t / "h.ozarn");
  write_file(t / "in/a.txt", std::string("second, longer"));
  // Another program reads it and lets nobody write, rename or remove it.
  HANDLE h = CreateFileW(os::widen(t / "h.ozarn").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RunResult c = run_ozarn({"-c", "-y", "in", "h.ozarn"}, t.path());
  RunResult a = run_ozarn({"-a", "h.ozarn", "in"}, t.path());
  CloseHandle(h);
  EXPECT_EQ(c.status, 2) << c.err;
  EXPECT_NE(c.err.find("h.ozarn"), std::string::npos) << c.err;
  EXPECT_EQ(a.status, 2) << a.err;
  EXPECT_EQ(read_file(t / "h.ozarn"), before);
  EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());
  EXPECT_EQ(run_ozarn({"-t", "h.ozarn"}, t.path()).status, 0);
}

// Healing replaces the archive, and -a and --protect replace its record,
// which Windows refuses while any handle holds them, the program's own
// included: with nobody else holding them they are replaced; held by
// another program, they stay as they were, and so does everything else.
TEST(WindowsFiles, HealAndRecordReplaceWhatNobodyElseHolds) {
  TempDir t;
  ozarn_test::make_dir(t / "in");
  write_file(t / "in/a.bin", ozarn_test::random_bytes(200000, 7));
  write_file(t / "in/b.txt", ozarn_test::text_bytes(50000, 3));
  ASSERT_EQ(run_ozarn({"-c", "--recovery", "10", "in", "h.ozarn"}, t.path()).status, 0);
  const std::vector<uint8_t> made = read_file(t / "h.ozarn"), record = read_file(t / "h.ozarn.ozrec");
  std::vector<uint8_t> damaged = made;
  std::fill(damaged.begin() + 60000, damaged.begin() + 61024, uint8_t{0});  // two sectors lost
  ozarn_test::damage_file(t / "h.ozarn", damaged);

  HANDLE h = CreateFileW(os::widen(t / "h.ozarn").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RunResult held = run_ozarn({"--heal", "h.ozarn"}, t.path());
  CloseHandle(h);
  EXPECT_EQ(held.status, 2) << held.err;
  EXPECT_NE(held.err.find("ozarn: cannot replace h.ozarn: "), std::string::npos) << held.err;
  EXPECT_EQ(read_file(t / "h.ozarn"), damaged);
  EXPECT_EQ(read_file(t / "h.ozarn.ozrec"), record);
  EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());

  RunResult healed = run_ozarn({"--heal", "h.ozarn"}, t.path());
  EXPECT_EQ(healed.status, 0) << healed.err;
  EXPECT_EQ(read_file(t / "h.ozarn"), made);
  EXPECT_EQ(read_file(t / "h.ozarn.ozrec"), record);
  EXPECT_EQ(run_ozarn({"-t", "h.ozarn"}, t.path()).status, 0);

  h = CreateFileW(os::widen(t / "h.ozarn.ozrec").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  RunResult protect_held = run_ozarn({"--protect", "--recovery", "20", "h.ozarn"}, t.path());
  CloseHandle(h);
  EXPECT_EQ(protect_held.status, 2) << protect_held.err;
  EXPECT_EQ(read_file(t / "h.ozarn.ozrec"), record);
  EXPECT_TRUE(ozarn_test::temp_files(t.path()).empty());

  RunResult protect = run_ozarn({"--protect", "--recovery", "20", "h.ozarn"}, t.path());
  EXPECT_EQ(protect.status, 0) << protect.err;
  EXPECT_NE(read_file(t / "h.ozarn.ozrec"), record);
  write_file(t / "in/c.txt", std::string("added later"));
  RunResult added = run_ozarn({"-a", "h.ozarn", "in/c.txt"}, t.path());
  EXPECT_EQ(added.status, 0) << added.err;
  RunResult tested = run_ozarn({"-t", "h.ozarn"}, t.path());
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.err, "");
  EXPECT_NE(tested.out.find("\n  c.txt OK"), std::string::npos) << tested.out;
}

// Every thread allocates from a heap of its own: blocks pass between
// threads and outlive the thread that made them, and threads that start
// after others ended take their heaps again instead of making more.
TEST(WindowsHeap, BlocksOutliveAndCrossTheirThreads) {
  auto heaps_now = [] { return GetProcessHeaps(0, nullptr); };
  std::vector<std::unique_ptr<std::vector<uint32_t>>> made;
  std::mutex mu;
  std::atomic<int> started{0};
  auto work = [&](uint32_t seed) {
    // Every thread of a round holds its heap at once.
    std::make_unique<int>(0);
    ++started;
    while (started.load() % 8 != 0) std::this_thread::yield();
    for (uint32_t i = 0; i < 200; ++i) {
      auto v = std::make_unique<std::vector<uint32_t>>(1 + (seed * 31 + i) % 5000, seed ^ i);
      std::lock_guard<std::mutex> lk(mu);
      if (i % 3 == 0) {
        made.push_back(std::move(v));  // kept beyond the thread's end
      } else if (!made.empty() && i % 3 == 1) {
        made.erase(made.begin());  // another thread's block, freed here
      }
    }
  };
  // Ten rounds of eight threads: without the heaps of ended threads taken
  // again there would be eighty more (an ended thread gives its heap back
  // a moment after it is joined, so a round may still make one or two).
  const DWORD at_start = heaps_now();
  for (uint32_t round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 8; ++t) threads.emplace_back(work, t + 8 * round);
    for (std::thread& t : threads) t.join();
  }
  EXPECT_LE(heaps_now(), at_start + 16);
  for (const auto& v : made) {
    ASSERT_FALSE(v->empty());
    const uint32_t first = (*v)[0];
    EXPECT_TRUE(std::all_of(v->begin(), v->end(), [&](uint32_t x) { return x == first; }));
  }
  made.clear();
}

// The program splits its command line itself; the system's own splitter
// (in the shell's library) is the reference.
TEST(WindowsArguments, SplitAsTheSystemSplitsThem) {
  const wchar_t* lines[] = {
      L"ozarn.exe",
      L"ozarn.exe -c dir",
      L"\"C:\\Program Files\\ozarn.exe\" -t \"a b.ozarn\"",
      L"C:\\tools\\oz\"arn.exe x",
      L"\"C:\\dir\\\" x",
      L"p  a\tb   ",
      L"p \"\"",
      L"p \"\" \"\"\"\" x",
      L"p a\\\\\"b c\" d",
      L"p a\\\\\\\"b c",
      L"p a\\b\\\\ c\\",
      L"p \"a\"\"b\" \"c\"\"\"d\"",
      L"p \"\"\"\"\"\"\"\"\"",
      L"p \"unclosed \\\" run",
      L"p caf\u00e9 \u65e5\u672c \"\u00fcber s\u00e4tze\"",
      L"p \"x\"y\"z\"",
      L"p \\\\server\\share\\a.ozarn \"D:\\\"",
  };
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(os::narrow(line));
    int n = 0;
    wchar_t** want = CommandLineToArgvW(line, &n);
    ASSERT_NE(want, nullptr);
    std::vector<std::wstring> expected(want, want + n);
    LocalFree(want);
    EXPECT_EQ(os::split_command_line(line), expected);
  }
}

TEST(WindowsFiles, SizesAndOffsetsBeyondFourGiB) {
  TempDir t;
  const std::string p = t / "big";
  const int fd = os::open(p.c_str(), os::READ_WRITE | os::CREATE | os::EXCLUSIVE);
  ASSERT_GE(fd, 0);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD ret = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr);  // where the file system can
  const uint64_t beyond = (uint64_t{5} << 30) + 12345;
  const char tail[] = "tail";
  ASSERT_EQ(os::pwrite(fd, tail, 4, beyond), 4);
  os::FileStatus st;
  ASSERT_EQ(os::fd_status(fd, &st), 0);
  EXPECT_EQ(st.size, beyond + 4);
  char back[4] = {};
  ASSERT_EQ(os::pread(fd, back, 4, beyond), 4);
  EXPECT_EQ(std::memcmp(back, tail, 4), 0);
  EXPECT_EQ(os::seek(fd, 0, SEEK_END), static_cast<int64_t>(beyond + 4));
  FILE* f = os::fdopen(fd, "r+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ozarn::file_size(f), static_cast<int64_t>(beyond + 4));
  EXPECT_EQ(ozarn::file_seek(f, static_cast<int64_t>(beyond)), 0);
  EXPECT_EQ(ozarn::file_tell(f), static_cast<int64_t>(beyond));
  EXPECT_EQ(std::fread(back, 1, 4, f), 4u);
  EXPECT_EQ(std::memcmp(back, tail, 4), 0);
  std::fclose(f);
}

// The walk takes each entry's status from the directory listing: it must
// be what opening the entry gives, for files, directories and the archive
// that is recognised by its identity.
TEST(WindowsFiles, ListingGivesTheStatusOfEachEntry) {
  TempDir t;
  ozarn_test::make_dir(t / "in/sub");
  write_file(t / "in/a.txt", std::string("some bytes"));
  write_file(t / "in/sub/ro.bin", ozarn_test::random_bytes(70000, 3));
  ASSERT_TRUE(SetFileAttributesW(os::widen(t / "in/sub/ro.bin").c_str(), FILE_ATTRIBUTE_READONLY));
  const int dir = os::open((t / "in").c_str(), os::READ | os::DIRECTORY);
  ASSERT_GE(dir, 0);
  std::vector<os::DirEntry> entries;
  ASSERT_EQ(os::list_dir_status(dir, entries), 0);
  std::vector<std::string> names;
  for (const os::DirEntry& e : entries) {
    names.push_back(e.name);
    ASSERT_TRUE(e.known) << e.name;
    os::FileStatus st;
    ASSERT_EQ(os::stat_at(dir, e.name.c_str(), &st, true), 0) << e.name;
    EXPECT_EQ(e.status.mode, st.mode) << e.name;
    EXPECT_EQ(e.status.size, st.size) << e.name;
    EXPECT_EQ(e.status.mtime, st.mtime) << e.name;
    EXPECT_EQ(e.status.device, st.device) << e.name;
    EXPECT_EQ(e.status.inode, st.inode) << e.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
  os::close(dir);
  SetFileAttributesW(os::widen(t / "in/sub/ro.bin").c_str(), FILE_ATTRIBUTE_NORMAL);

  // An archive inside the tree is left out, however it is named.
  ASSERT_EQ(run_ozarn({"-c", "in", "in/sub/../self.ozarn"}, t.path()).status, 0);
  RunResult again = run_ozarn({"-c", "-y", "in", "in\\self.ozarn"}, t.path());
  EXPECT_EQ(again.status, 2) << again.err;  // a file was left out
  EXPECT_NE(again.err.find("self.ozarn (it is the output file)"), std::string::npos) << again.err;
}

// A symbolic link or junction on the way to what is extracted is never
// gone through, as a symbolic link is not elsewhere.  Where the system
// makes no link (wine makes none, and says it did), there is nothing to
// try.
TEST(WindowsFiles, ExtractionNeverGoesThroughALink) {
  TempDir t;
  ozarn_test::build_archive(t / "a.ozarn", {dir_entry("src/"), file_entry("src/a", bytes_of("a")),
                                            file_entry("ok", bytes_of("c"))});
  ozarn_test::make_dir(t / "dest");
  ozarn_test::make_dir(t / "outside");
  const std::wstring link = os::widen(t / "dest/src");
  CreateSymbolicLinkW(link.c_str(), os::widen(t / "outside").c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* without elevation where allowed */);
  const DWORD a = GetFileAttributesW(link.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "no symbolic link can be made here";
  RunResult r = run_ozarn({"-d", "a.ozarn", "dest"}, t.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("is a symbolic link"), std::string::npos) << r.err;
  EXPECT_TRUE(files_below(t / "outside").empty());
  EXPECT_EQ(read_file(t / "dest/ok"), bytes_of("c"));
}

// Directory descriptors are the layer's own: their copies share one handle,
// each closes on its own, and none reads or writes as a file.
TEST(WindowsFiles, DirectoryDescriptorsCopyAndCloseOnTheirOwn) {
  TempDir t;
  ozarn_test::make_dir(t / "d");
  const int a = os::open((t / "d").c_str(), os::READ | os::DIRECTORY);
  ASSERT_GE(a, 0);
  const int b = os::dup(a);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(os::close(a), 0);
  EXPECT_EQ(os::close(a), -1);
  EXPECT_EQ(errno, EBADF);
  const int f = os::open_at(b, "new.txt", os::WRITE | os::CREATE | os::EXCLUSIVE);
  ASSERT_GE(f, 0);
  EXPECT_EQ(os::write(f, "x", 1), 1);
  os::close(f);
  EXPECT_EQ(os::open_at(b, "new.txt", os::WRITE | os::CREATE | os::EXCLUSIVE), -1);
  EXPECT_EQ(errno, EEXIST);
  os::FileStatus st;
  ASSERT_EQ(os::fd_status(b, &st), 0);
  EXPECT_TRUE(os::is_directory(st.mode));
  char c;
  EXPECT_EQ(os::read(b, &c, 1), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(os::fdopen(b, "rb"), nullptr);
  EXPECT_EQ(os::sync(b), 0);
  EXPECT_EQ(os::close(b), 0);
  EXPECT_EQ(read_file(t / "d/new.txt"), bytes_of("x"));
}

}  // namespace
