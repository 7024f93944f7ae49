// Windows has no pseudo-terminal to hand the program: the tests that need
// one do not run there, and these stand-ins leave the streams alone.
#include <stdexcept>

#include "support/capture.h"
#include "support/terminal.h"

namespace ozarn_test {

ErrorOnTerminal::ErrorOnTerminal() {}
ErrorOnTerminal::~ErrorOnTerminal() {}

TerminalResult run_on_terminal(const std::vector<std::string>&, const std::string&, const TerminalSetup&) {
  throw std::runtime_error("no pseudo-terminal on this system");
}

}  // namespace ozarn_test
