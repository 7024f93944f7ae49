// Glob patterns and exclusion by path: a table of cases reasoned out by
// hand, and the cases without '/' checked against bash's own matching.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/exclude.h"
#include "support/support.h"

namespace {

// Checks glob_match and path_excluded against expected results. One table of pattern, text and
// verdict feeds two tests: the first compares the matcher with the written verdicts, the second
// passes the rows without '/' or "**" to bash and compares the matcher with its answers. Exclusion
// has a table of its own, with lists of patterns tried against whole archive-style paths.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

const GlobCase GLOB_CASES[] = {
    {"abc", "abc", true},      {"abc", "abcd", false},     {"", "", true},
    {"", "a", false},          {"*", "", true},            {"*", "anything", true},
    {"*", "a/b", false},       {"*.o", "main.o", true},    {"*.o", "main.c", false},
    {"*.o", ".o", true},       {"*.o", "dir/x.o", false},  {"a*b*c", "aXXbYYc", true},
    {"a*b*c", "aXXbYY", false}, {"?", "a", true},          {"?", "", false},
    {"?", "/", false},         {"??", "ab", true},         {"a?c", "abc", true},
    {"[abc]", "b", true},      {"[abc]", "d", false},      {"[a-c]x", "bx", true},
    {"[!a-c]", "d", true},     {"[!a-c]", "a", false},     {"[^0-9]", "x", true},
    {"[]]", "]", true},        {"[]a]", "a", true},        {"[!]]", "]", false},
    {"[/]", "/", false},       {"[abc", "[abc", true},     {"[abc", "a", false},
    {"\\*", "*", true},        {"\\*", "x", false},        {"a\\?", "a?", true},
    {"**", "a/b/c", true},     {"**", "", true},           {"a/**", "a/b/c", true},
    {"a/**", "a/", true},      {"a/**", "a", false},       {"a/**/b", "a/b", true},
    {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/xb", false}, {"**/*.c", "x.c", true},
    {"**/*.c", "d/e/x.c", true}, {"**/*.c", "d/e/x.h", false}, {"a**z", "a/b/z", true},
    {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
};

TEST(Glob, TableOfCases) {
  for (const GlobCase& c : GLOB_CASES)
    EXPECT_EQ(ozarn::glob_match(c.pattern, c.text), c.match) << "pattern '" << c.pattern << "' text '" << c.text << "'";
}

#ifndef _WIN32
// bash's [[ text == pattern ]] agrees with the matcher wherever neither the
// text holds '/' nor the pattern "**" (bash's '*' crosses '/').
TEST(Glob, AgreesWithBash) {
  std::string script;
  std::vector<const GlobCase*> used;
  for (const GlobCase& c : GLOB_CASES) {
    std::string p = c.pattern, t = c.text;
    if (t.find('/') != std::string::npos || p.find("**") != std::string::npos || p.find('/') != std::string::npos)
      continue;
    // Quoted text, unquoted pattern; the pattern's quotes are escaped for bash.
    std::string q;
    // Only quotes and spaces are escaped; '*', '?', brackets and backslashes must reach bash bare
    // to keep their pattern meaning.
    for (char ch : p) {
      if (ch == '\'' || ch == '"' || ch == ' ') q += '\\';
      q += ch;
    }
    // An empty pattern is written as '' because [[ needs a right-hand operand.
    script += "[[ '" + t + "' == " + (q.empty() ? "''" : q) + " ]] && echo 1 || echo 0\n";
    // Skipped rows print nothing, so this list, not the table, gives the row behind each output
    // line.
    used.push_back(&c);
  }
  ozarn_test::RunResult r = ozarn_test::run_program("bash", {"-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each case prints one digit and a newline, so the verdict of case i is at byte 2 * i.
  ASSERT_EQ(r.out.size(), used.size() * 2);
  for (size_t i = 0; i < used.size(); ++i)
    EXPECT_EQ(r.out[2 * i] == '1', ozarn::glob_match(used[i]->pattern, used[i]->text))
        << "pattern '" << used[i]->pattern << "' text '" << used[i]->text << "'";
}
#endif

TEST(Exclude, RunsOfComponents) {
  struct Case {
    std::vector<std::string> patterns;
    const char* path;
    bool excluded;
  } cases[] = {
      {{}, "a/b", false},
      {{"node_modules"}, "node_modules/", true},
      {{"node_modules"}, "proj/node_modules/", true},
      {{"node_modules"}, "proj/node_modules/x/y.js", true},
      {{"node_modules"}, "proj/node_modules2/y.js", false},
      {{"node_modules/"}, "proj/node_modules/y.js", true},
      {{"*.o"}, "proj/src/main.o", true},
      {{"*.o"}, "proj/src/main.c", false},
      {{"*.o"}, "proj/x.o/inner.c", true},  // a directory of that name, and what is in it
      {{"build/**"}, "proj/build/", false},
      {{"build/**"}, "proj/build/obj/z", true},
      {{"src/*.c"}, "proj/src/a.c", true},
      {{"src/*.c"}, "proj/src/sub/a.c", false},
      {{"/proj/tmp"}, "proj/tmp/x", true},
      {{"/tmp"}, "proj/tmp/x", false},
      {{"*.tmp", "cache"}, "a/cache/b", true},
      {{"/"}, "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ozarn::path_excluded(c.path, c.patterns), c.excluded)
        << "path '" << c.path << "' first pattern '" << (c.patterns.empty() ? "" : c.patterns[0]) << "'";
}

}  // namespace
