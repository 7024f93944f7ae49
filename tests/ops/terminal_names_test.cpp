// Names in diagnostics, the overwrite question and summary lines: shown with
// their control characters escaped when the stream they go to is a terminal,
// byte for byte anywhere else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/support.h"
#include "support/terminal.h"

namespace {

// A name that would retitle the terminal, clear it and forge a line.
const std::string NAME = "t\033]0;owned\007\033[2J\nozarn: all OK";
const std::string SHOWN = "t\\033]0;owned\\a\\033[2J\\nozarn: all OK";

std::string with(std::string text, const std::string& name) {
  for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
  return text;
}

TEST(TerminalNames, MessagesAndQuestionsEscapeNamesOnATerminalOnly) {
  SKIP_ON_WINDOWS("a pseudo-terminal");
  ozarn_test::TempDir dir;
  ozarn_test::build_archive(dir / "a.ozarn", {ozarn_test::file_entry(NAME, ozarn_test::bytes_of("x"))});
  // The same entry with its only data byte spoilt and no parity to mend it.
  auto spoilt = ozarn_test::build_archive(
      dir / "bad.ozarn", {ozarn_test::file_entry(NAME, ozarn_test::text_bytes(4000, 1), 0644, /*t=*/0)});
  auto bytes = ozarn_test::read_file(dir / "bad.ozarn");
  bytes[spoilt[0].blob_offset + 40] ^= 0x55;
  ozarn_test::write_file(dir / "bad.ozarn", bytes);
  ozarn_test::make_dir(dir / "out");
  ozarn_test::write_file(dir / ("out/" + NAME), std::string("old"));
  ozarn_test::write_file(dir / NAME, std::string("in"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool on_out;        // the line goes to standard output
    std::string input;  // the answer to a question
    int status;
    std::string text;  // NAME stands for the name
  } cases[] = {
      {"overwrite question", {"-d", "a.ozarn", "out"}, false, "n\n", 0, "ozarn: out/NAME exists. Overwrite? [y/N] "},
      {"no-clobber", {"-d", "-n", "a.ozarn", "out"}, false, "", 0, "ozarn: out/NAME exists, skipping (--no-clobber)\n"},
      {"corrupt entry", {"-t", "bad.ozarn"}, false, "", 3, "ozarn: NAME: corrupt or unrecoverable data\n"},
      {"missing input", {"-c", "NAME.none", "c.ozarn"}, false, "", 2, "ozarn: cannot stat NAME.none: No such file"},
      {"missing archive", {"-l", "NAME.ozarn"}, false, "", 2, "ozarn: cannot open NAME.ozarn: No such file"},
      {"archive written", {"-c", "-y", "NAME", "NAME.c.ozarn"}, true, "", 0, "ozarn: wrote NAME.c.ozarn (1 entries"},
      {"tree heading", {"-tr", "NAME.c.ozarn"}, true, "", 0, "NAME.c.ozarn\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(with(a, NAME));
    ozarn_test::TerminalSetup setup;
    setup.out = c.on_out;
    setup.err = !c.on_out;
    setup.input = c.input;
    auto t = ozarn_test::run_on_terminal(args, dir.path(), setup);
    EXPECT_EQ(t.status, c.status) << t.terminal << t.err;
    EXPECT_NE(t.terminal.find(with(c.text, SHOWN)), std::string::npos) << t.terminal;
    EXPECT_EQ(t.terminal.find('\007'), std::string::npos) << t.terminal;
    EXPECT_EQ(t.terminal.find("\033]"), std::string::npos) << t.terminal;
    // Anywhere else the bytes of the name, as they are.
    auto p = ozarn_test::run_ozarn(args, dir.path(), c.input);
    EXPECT_EQ(p.status, c.status);
    EXPECT_NE((c.on_out ? p.out : p.err).find(with(c.text, NAME)), std::string::npos) << p.out << p.err;
  }
  // The question was answered no, and -n skipped: the old file stands.
  EXPECT_EQ(ozarn_test::read_file(dir / ("out/" + NAME)), ozarn_test::bytes_of("old"));
}

}  // namespace
