// Running the program with some of its streams on a pseudo-terminal, as a
// user at a terminal would, the others on pipes.
#pragma once

#include <string>
#include <vector>

namespace ozarn_test {

struct TerminalSetup {
  bool out = false;    // standard output on the terminal (else a pipe)
  bool err = true;     // standard error on the terminal (else a pipe)
  int columns = 80;    // the terminal's width
  bool in = false;     // standard input on the terminal (else a pipe fed with input)
  std::string input;   // fed to standard input (a pipe)
};

struct TerminalResult {
  int status = -1;       // exit status, or 128 + signal
  std::string terminal;  // what reached the terminal, line ends as written
  std::string out, err;  // what reached the pipes
};

TerminalResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                               const TerminalSetup& setup = {});

}  // namespace ozarn_test
