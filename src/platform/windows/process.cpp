// Programs on Windows: the wide command line, CreateProcessW and waiting.
// There is no exec: a program handed over to runs as a child whose exit
// status becomes ours.
#include "platform/process.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/windows/wide.h"

namespace ozarn::os {

namespace {

// Used in both directions: end_by_noted exits with it, and run_process reports a child that ended
// with it as status -1.
constexpr UINT INTERRUPTED_EXIT = 0xC000013Au;
// Written on the thread the system makes for console events and read by the program's own, hence
// atomic. 0 means nothing noted.
std::atomic<int> g_signal{0};
// Live NoteInterrupts objects. A plain int, so they must not be made or destroyed on two threads
// at once.
int g_guards = 0;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Byte by byte is enough in UTF-8: every byte of a multi-byte character is 0x80 or above, so none
// can equal '\'.
void to_slashes(std::string& s) {
  for (char& c : s)
    if (c == '\\') c = '/';
}

// One argument as the C runtime's parser of the child reads it back.
std::wstring quote(const std::wstring& a) {
  // Backslashes alone need no quotes, being literal unless a quote follows. An empty argument must
  // be quoted or it would vanish from the line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only before a quote, so they are held back until the next
    // character is known. One backslash and a quote become three backslashes and a quote; one
    // backslash before a letter stays one.
    if (c == L'"') q.append(slashes * 2 + 1, L'\\');
    else q.append(slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  // The closing quote comes next, so trailing backslashes are doubled; a single one would escape
  // it and run this argument into the next.
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

std::wstring command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(L' ');
    line += quote(widen(argv[i]));
  }
  return line;
}

std::vector<std::string> strings_of(char* const* args) {
  std::vector<std::string> v;
  for (; *args; ++args) v.emplace_back(*args);
  return v;
}

// The TRUE in sa lets a child inherit the handle. An empty path means the NUL device, and writing
// truncates an existing file. The caller closes the result, which is INVALID_HANDLE_VALUE on
// failure.
HANDLE inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const std::wstring p = path.empty() ? std::wstring(L"NUL") : system_path(path);
  return CreateFileW(p.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts argv[0] with the three standard handles; false when it cannot.
bool start(const std::vector<std::string>& argv, const std::string& cwd, HANDLE in, HANDLE out, HANDLE err,
           PROCESS_INFORMATION* pi) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  std::wstring app = system_path(argv[0]);
  // Kept in a string of its own because CreateProcessW may write into the command line it is
  // given.
  std::wstring line = command_line(argv);
  std::wstring dir = cwd.empty() ? std::wstring() : system_path(cwd);
  return CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si, pi) != 0;
}

// Runs path and exits with its status; returns only when it cannot start.
void run_and_exit(const std::string& path, char* const* args) {
  // args must end in a null pointer and hold at least one entry, since the first is replaced by
  // path.
  std::vector<std::string> argv = strings_of(args);
  argv[0] = path;
  // ExitProcess does not flush C streams, and flushing now also puts our pending output ahead of
  // the child's.
  std::fflush(nullptr);
  PROCESS_INFORMATION pi;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
         err = GetStdHandle(STD_ERROR_HANDLE);
  if (!start(argv, "", in, out, err, &pi)) {
    errno = errno_of(GetLastError());
    return;
  }
  // Ctrl-C is switched off below only after the start, because a child inherits that setting and
  // would ignore Ctrl-C too.
  CloseHandle(pi.hThread);
  // Ctrl-C reaches the child through the console; this process waits.
  SetConsoleCtrlHandler(nullptr, TRUE);
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Stands as the exit status if the child's own cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  ExitProcess(code);
}

}  // namespace

Arguments::Arguments(int argc, char** argv) {
  // The wide line is preferred because argv comes in the process's code page, which may be unable
  // to express every name.
  const wchar_t* line = GetCommandLineW();
  if (line && *line) {
    for (const std::wstring& w : split_command_line(line)) {
      std::string a = narrow(w);
      to_slashes(a);
      store_.push_back(std::move(a));
    }
  } else {
    for (int i = 0; i < argc; ++i) store_.emplace_back(argv[i]);
  }
  // Pointers are taken only once store_ is complete: growing it may move the strings, and short
  // ones keep their characters inside the object.
  for (std::string& s : store_) ptrs_.push_back(s.data());
  ptrs_.push_back(nullptr);
  // Standard output that is no console is fully buffered, as on POSIX; the
  // C runtime would otherwise ask the system for every character whether it
  // is one.
  DWORD mode;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
}

std::string program_name(const char* argv0) {
  std::string name = argv0;
  const size_t cut = name.find_last_of("/\\");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  // "C:\bin\Tool.EXE" ends as "Tool"; a name that is nothing but ".exe" is left whole.
  if (name.size() > 4 && _stricmp(name.c_str() + name.size() - 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut short, so the buffer doubles, from
    // 260 up to 66560 characters, before giving up.
    if (n < buf.size()) {
      std::string p = narrow(buf.data(), n);
      // Must come before to_slashes, which would turn the prefix into a form this test does not
      // match.
      if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
      to_slashes(p);
      return p;
    }
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
}

void exec_program(const char* path, char* const* args) {
  if (can_execute(path)) run_and_exit(path, args);
}

// Tries each PATH directory in order, skipping empty entries. A program that starts never comes
// back here, so reaching the end means none did, and errno becomes ENOENT whatever the single
// attempts left in it.
void exec_search(const char* name, char* const* args) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  size_t start_at = 0;
  for (;;) {
    const size_t sep = dirs.find(PATH_LIST_SEPARATOR, start_at);
    std::string dir = dirs.substr(start_at, sep == std::string::npos ? std::string::npos : sep - start_at);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name + EXECUTABLE_SUFFIX;
      exec_program(candidate.c_str(), args);
    }
    if (sep == std::string::npos) break;
    start_at = sep + 1;
  }
  errno = ENOENT;
}

ProcessResult run_process(const ProcessSpec& cmd) {
  ProcessResult r;
  if (cmd.argv.empty()) return r;
  HANDLE in = inheritable(cmd.stdin_path, false);
  HANDLE out = inheritable(cmd.stdout_path, true);
  HANDLE err = cmd.stderr_path.empty() ? GetStdHandle(STD_ERROR_HANDLE) : inheritable(cmd.stderr_path, true);
  const double begin = now_seconds();
  PROCESS_INFORMATION pi;
  // The handle tests come first so that nothing starts with a missing stream; pi is filled only
  // when ok is true.
  const bool ok = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                  start(cmd.argv, cmd.cwd, in, out, err, &pi);
  // The child has its own copies, so ours are closed whether or not it started. Standard error is
  // closed only if opened here, not when borrowed from this process.
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!cmd.stderr_path.empty() && err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!ok) return r;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  PROCESS_MEMORY_COUNTERS mem{};
  // Needs the process handle still open; the peak is in bytes and is stored in KiB.
  if (GetProcessMemoryInfo(pi.hProcess, &mem, sizeof mem)) r.peak_kib = static_cast<long>(mem.PeakWorkingSetSize / 1024);
  CloseHandle(pi.hProcess);
  r.started = true;
  r.seconds = now_seconds() - begin;
  r.status = code == INTERRUPTED_EXIT ? -1 : static_cast<int>(code);
  return r;
}

std::string capture_process(const std::vector<std::string>& argv, double timeout_s, size_t max_bytes, bool* ran) {
  *ran = false;
  if (argv.empty()) return {};
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return {};
  // Only the write end is for the child; the read end stays private to this process.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE in = inheritable("", false);
  PROCESS_INFORMATION pi;
  const bool ok = start(argv, "", in, wr, wr, &pi);
  // Our copy of the write end must go, or the pipe would never look abandoned and the loop below
  // would run on to the deadline.
  CloseHandle(wr);
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (!ok) {
    CloseHandle(rd);
    return {};
  }
  *ran = true;
  CloseHandle(pi.hThread);
  std::string text;
  const double deadline = now_seconds() + timeout_s;
  char buf[4096];
  for (;;) {
    if (now_seconds() >= deadline) break;
    DWORD avail = 0;
    // Peeking first keeps the deadline in force, as ReadFile on an empty pipe would block for as
    // long as the child stays silent.
    if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) break;  // the writer is gone
    if (avail == 0) {
      Sleep(5);
      continue;
    }
    DWORD n = 0;
    if (!ReadFile(rd, buf, sizeof buf, &n, nullptr) || n == 0) break;
    // Beyond the limit output is still read but dropped, so that a talkative child does not stall
    // on a full pipe.
    if (text.size() < max_bytes) text.append(buf, n);
  }
  CloseHandle(rd);
  TerminateProcess(pi.hProcess, 1);  // harmless when it has already ended
  // TerminateProcess only requests the end; the wait makes sure the child is gone before
  // returning.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  return text;
}

namespace {

BOOL WINAPI note_event(DWORD event) {
  g_signal.store(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
  return TRUE;  // the program goes on and tidies up
}

}  // namespace

NoteInterrupts::NoteInterrupts() {
  // Only the first guard installs the handler and only the last removes it, so guards may nest.
  if (g_guards++ == 0) SetConsoleCtrlHandler(note_event, TRUE);
}

NoteInterrupts::~NoteInterrupts() {
  if (--g_guards == 0) SetConsoleCtrlHandler(note_event, FALSE);
}

int noted_interrupt() { return g_signal.load(); }

void end_by_noted(int) {
  std::fflush(nullptr);
  ExitProcess(INTERRUPTED_EXIT);
}

bool make_temp_dir(std::string& templ) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // A fresh copy each round, so the pattern survives for the next try; templ changes only on
    // success.
    std::string name = templ;
    const int fd = make_temp(name);  // a unique name, taken by a file for a moment
    if (fd < 0) return false;
    close(fd);
    unlink(name.c_str());
    if (mkdir(name.c_str(), 0700) == 0) {
      templ = name;
      return true;
    }
    // Another process may take the name between unlink and mkdir. That shows as EEXIST and is
    // worth a new name; other errors end the attempts.
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace ozarn::os
