// Running programs from the tests on Windows: CreateProcessW with pipes for
// the three standard streams, each drained on a thread of its own.
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/windows/wide.h"
#include "support/support.h"

namespace ozarn_test {

namespace {

// Quotes one argument so that the usual Windows command-line parsing gives it back unchanged.
// Backslashes are counted and held back, since they need doubling only where a double quote
// follows them.
std::wstring quote(const std::wstring& a) {
  // An empty argument has to be quoted too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Before a literal quote the pending backslashes are doubled and one more escapes the quote:
    // with one pending, 1 * 2 + 1 = 3 are written. Before other characters they go out as they
    // were.
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

// The environment of this process with extra_env applied ("NAME=value",
// or "NAME" to remove), as a block for CreateProcessW.
std::wstring environment(const std::vector<std::string>& extra_env) {
  // Windows ignores case in variable names, so the upper-case key lets an extra "Path=x" replace
  // an inherited "PATH".
  std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
    std::wstring entry = p;
    // The search starts at 1 because Windows keeps entries whose names begin with an equals sign,
    // such as "=C:=C:\dir"; the name there is "=C:".
    const size_t eq = entry.find(L'=', 1);
    std::wstring name = entry.substr(0, eq);
    for (wchar_t& c : name) c = towupper(c);
    vars[name] = entry;
  }
  FreeEnvironmentStringsW(block);
  for (const std::string& e : extra_env) {
    const size_t eq = e.find('=');
    std::wstring name = ozarn::os::widen(e.substr(0, eq));
    std::wstring key = name;
    for (wchar_t& c : key) c = towupper(c);
    if (eq == std::string::npos)
      vars.erase(key);
    else
      vars[key] = name + L"=" + ozarn::os::widen(e.substr(eq + 1));
  }
  std::wstring out;
  // Each entry ends in a NUL, and one more NUL closes the block.
  for (const auto& [k, v] : vars) out += v + L'\0';
  out += L'\0';
  return out;
}

// A null process means the program did not start; the pipe ends are still open then and the caller
// has to close them.
struct Child {
  HANDLE process = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // our ends of the pipes
};

Child start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& extra_env, bool own_group) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
  if (!CreatePipe(&in_r, &in_w, &sa, 0) || !CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0))
    throw std::runtime_error("pipe failed");
  // The child must not inherit our ends: holding a write end of its own input, it would never see
  // that input end.
  for (HANDLE h : {in_w, out_r, err_r}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_r;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  std::wstring line = quote(ozarn::os::widen(program));
  for (const auto& a : args) line += L" " + quote(ozarn::os::widen(a));
  std::wstring env = environment(extra_env);
  std::wstring dir = cwd.empty() ? std::wstring() : ozarn::os::system_path(cwd);
  std::wstring app = ozarn::os::system_path(program);
  PROCESS_INFORMATION pi;
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | (own_group ? CREATE_NEW_PROCESS_GROUP : 0);
  // A name without a slash is passed only in the command line, which makes CreateProcessW search
  // for it. The call may write to the command line, hence the mutable buffer.
  const bool ok = CreateProcessW(program.find('/') == std::string::npos ? nullptr : app.c_str(), line.data(), nullptr,
                                 nullptr, TRUE, flags, env.data(), dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  // Our copies of the child's ends go at once, also after a failed start: while we held a write
  // end, reading the output would never come to an end.
  CloseHandle(in_r);
  CloseHandle(out_w);
  CloseHandle(err_w);
  Child c;
  c.in = in_w;
  c.out = out_r;
  c.err = err_r;
  if (!ok) return c;
  CloseHandle(pi.hThread);
  c.process = pi.hProcess;
  return c;
}

void drain_into(HANDLE h, std::string& to) {
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) to.append(buf, n);
}

// Standard output and error are text streams on Windows: lines end in CR LF
// there, compared here as the LF they were written as.
std::string text_of(const std::string& s) {
  // A CR goes only when an LF follows: "a\r\n\r" becomes "a\n\r". Callers pass the complete
  // output, as a pair may be split between two reads.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out.push_back(s[i]);
  return out;
}

// Takes over the handle and closes it, so call this once per process.
int wait_status(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 127;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

// All three streams are served at the same time, standard error on the calling thread; otherwise
// the child could block on a full pipe while we waited on another.
RunResult run_exec(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& input, const std::vector<std::string>& extra_env) {
  Child c = start(program, args, cwd, extra_env, false);
  RunResult r;
  std::thread writer([&] {
    DWORD n = 0;
    size_t done = 0;
    // A failed write, as when the child ends without reading everything, just stops the feeding.
    // Closing the pipe then tells the child its input is over.
    while (done < input.size() &&
           WriteFile(c.in, input.data() + done, static_cast<DWORD>(input.size() - done), &n, nullptr))
      done += n;
    CloseHandle(c.in);
  });
  std::thread out_reader([&] { drain_into(c.out, r.out); });
  drain_into(c.err, r.err);
  out_reader.join();
  writer.join();
  CloseHandle(c.out);
  CloseHandle(c.err);
  // After a failed start the readers have met the end of their pipes at once, and the status is
  // 127.
  r.status = c.process ? wait_status(c.process) : 127;
  r.out = text_of(r.out);
  r.err = text_of(r.err);
  return r;
}

}  // namespace

RunResult run_ozarn(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
                    const std::vector<std::string>& extra_env) {
  return run_exec(ozarn_binary(), args, cwd, input, extra_env);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& input, const std::vector<std::string>& extra_env) {
  return run_exec(program, args, cwd, input, extra_env);
}

Running::Running(const std::vector<std::string>& args, const std::string& cwd) {
  // A process group of its own lets signal() reach this child without hitting the test program.
  Child c = start(ozarn_binary(), args, cwd, {}, true);
  if (!c.process) throw std::runtime_error("cannot start the program");
  pid_ = reinterpret_cast<intptr_t>(c.process);
  // The descriptors take over the handles, so _close on one also closes its pipe.
  in_ = _open_osfhandle(reinterpret_cast<intptr_t>(c.in), 0);
  out_ = _open_osfhandle(reinterpret_cast<intptr_t>(c.out), 0);
  err_ = _open_osfhandle(reinterpret_cast<intptr_t>(c.err), 0);
}

// Returns after the first pass that read something or found a pipe closed; a negative timeout_ms
// waits without limit.
void Running::drain(int timeout_ms) {
  // Whatever is waiting in either pipe, after at most timeout_ms.
  const DWORD start = GetTickCount();
  for (;;) {
    bool got_any = false;
    for (int* fd : {&out_, &err_}) {
      if (*fd < 0) continue;
      HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(*fd));
      DWORD avail = 0;
      // Peeking fails once the child's end is closed and the pipe is empty. That counts as
      // progress, so the caller gets to look at its state again.
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
        _close(*fd);
        *fd = -1;
        got_any = true;
        continue;
      }
      if (avail == 0) continue;
      // Asking only for the bytes already waiting keeps ReadFile from blocking.
      std::string chunk(avail, '\0');
      DWORD n = 0;
      if (ReadFile(h, chunk.data(), avail, &n, nullptr)) (fd == &out_ ? r_.out : r_.err).append(chunk.data(), n);
      got_any = true;
    }
    if (got_any || (out_ < 0 && err_ < 0)) return;
    if (timeout_ms >= 0 && GetTickCount() - start >= static_cast<DWORD>(timeout_ms)) return;
    Sleep(5);
  }
}

bool Running::wait_for_err(const std::string& text, int timeout_ms) {
  const DWORD start = GetTickCount();
  // The text is looked for before err_ is checked, so output that arrived just before the program
  // ended still counts.
  while (r_.err.find(text) == std::string::npos) {
    if (err_ < 0 || GetTickCount() - start >= static_cast<DWORD>(timeout_ms)) return false;
    drain(50);
  }
  return true;
}

// The signal number is not used: a Ctrl-C event cannot be aimed at one group, so a Ctrl-Break is
// sent. The child leads its group, which makes its process id the group's id.
void Running::signal(int) { GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, GetProcessId(reinterpret_cast<HANDLE>(pid_))); }

// Input is closed first so that a program waiting for an answer can go on, and both outputs are
// emptied before the wait so that it cannot block on a full pipe.
RunResult Running::finish() {
  if (in_ >= 0) _close(in_);
  in_ = -1;
  while (out_ >= 0 || err_ >= 0) drain(-1);
  if (pid_ != -1) {
    r_.status = wait_status(reinterpret_cast<HANDLE>(pid_));
    // Marks the handle as closed, so the destructor leaves it alone.
    pid_ = -1;
  }
  r_.out = text_of(r_.out);
  r_.err = text_of(r_.err);
  return r_;
}

// A program not yet finished is killed first; finish() then cannot hang on it and releases the
// pipes and the handle.
Running::~Running() {
  if (pid_ != -1) {
    TerminateProcess(reinterpret_cast<HANDLE>(pid_), 1);
    finish();
  }
}

}  // namespace ozarn_test
