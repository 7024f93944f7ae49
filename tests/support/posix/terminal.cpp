/*
 * Runs the program with each standard stream on a pseudo-terminal or a pipe, as the setup chooses.
 * The child takes the terminal as its own, sets its size and output mode, then execs; the parent
 * feeds the input pipe and gathers the terminal, output and error text in one poll loop. The exit
 * status is collected after the parent's descriptors are closed.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "support/support.h"

namespace ozarn_test {

TerminalResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                               const TerminalSetup& setup) {
  TerminalResult r;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("no pseudo-terminal");
  const std::string slave_name = ptsname(master);
  struct winsize ws = {};
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(setup.columns);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  ::signal(SIGPIPE, SIG_IGN);  // the program may leave its input unread
  const std::string bin = ozarn_binary();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();  // the terminal becomes the controlling one: the program may ask it its size
    // setsid has to come first: on Linux a session leader without a terminal acquires the one it
    // opens without O_NOCTTY.
    const int slave = open(slave_name.c_str(), O_RDWR);
    if (slave < 0) _exit(127);
    struct termios tio;
    tcgetattr(slave, &tio);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // no "\n" -> "\r\n"
    tcsetattr(slave, TCSANOW, &tio);
    ioctl(slave, TIOCSWINSZ, &ws);
    dup2(setup.in ? slave : in_pipe[0], 0);
    dup2(setup.out ? slave : out_pipe[1], 1);
    dup2(setup.err ? slave : err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], slave, master})
      close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Places 0 to 2 match the sinks; place 3 is the input, written rather than read. A closed
  // descriptor becomes -1 and drops out of the polling.
  int fds[4] = {master, out_pipe[0], err_pipe[0], in_pipe[1]};
  std::string* sinks[3] = {&r.terminal, &r.out, &r.err};
  size_t written = 0;
  if (setup.input.empty()) {
    close(fds[3]);
    fds[3] = -1;
  }
  for (;;) {
    struct pollfd p[4];
    int n = 0, which[4];
    for (int i = 0; i < 4; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], static_cast<short>(i == 3 ? POLLOUT : POLLIN), 0};
        // Closed entries are left out, so slot and index can differ: with only fds[1] closed, slot
        // 1 holds fds[2].
        which[n++] = i;
      }
    // Unsent input alone does not keep the loop going.
    if (fds[0] < 0 && fds[1] < 0 && fds[2] < 0) break;
    // Twenty seconds without an event also end the loop.
    if (poll(p, static_cast<nfds_t>(n), 20000) <= 0) break;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      const int i = which[k];
      if (i == 3) {
        const ssize_t w = write(fds[3], setup.input.data() + written, setup.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == setup.input.size()) {
          close(fds[3]);
          fds[3] = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t got = read(fds[i], buf, sizeof buf);
      if (got <= 0) {  // the end of a pipe; EIO once no one holds the terminal
        close(fds[i]);
        fds[i] = -1;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }
  // Closed before the wait, so that a program still running sees its input end and its terminal
  // hang up.
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace ozarn_test
