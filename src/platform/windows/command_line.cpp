// The arguments of the wide command line, split by the rules the system's
// CommandLineToArgvW follows.  That function lives in the shell's library,
// which brings the window system's libraries with it: loading them took
// about half the start-up time of a run under wine.
//
// The program's name runs to the next quote when it starts with one, else
// to the first blank, with no escapes.  In the arguments after it, 2n
// backslashes and a quote stand for n backslashes and open or close a
// quoted run; 2n+1 backslashes and a quote for n backslashes and a literal
// quote; other backslashes for themselves.  Quotes in a row count as in the
// system's parser: every third one of a run is a literal quote.
#include "platform/windows/wide.h"

namespace ozarn::os {

namespace {

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> split_command_line(const wchar_t* s) {
  std::vector<std::wstring> out;
  std::wstring arg;
  if (*s == L'"') {
    for (++s; *s && *s != L'"';) arg.push_back(*s++);
    if (*s) ++s;
  } else {
    while (*s && !blank(*s)) arg.push_back(*s++);
  }
  out.push_back(std::move(arg));
  while (blank(*s)) ++s;
  if (!*s) return out;
  arg.clear();
  int quotes = 0;  // as the system counts them: odd inside a quoted run
  size_t slashes = 0;
  while (*s) {
    if (blank(*s) && quotes == 0) {
      out.push_back(std::move(arg));
      arg.clear();
      slashes = 0;
      while (blank(*s)) ++s;
      if (!*s) return out;
    } else if (*s == L'\\') {
      arg.push_back(*s++);
      ++slashes;
    } else if (*s == L'"') {
      arg.resize(arg.size() - slashes / 2);
      if (slashes % 2 == 0) {
        ++quotes;
      } else {
        arg.back() = L'"';  // the odd backslash stands for the quote
      }
      ++s;
      slashes = 0;
      for (; *s == L'"'; ++s) {
        if (++quotes == 3) {
          arg.push_back(L'"');
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    } else {
      arg.push_back(*s++);
      slashes = 0;
    }
  }
  out.push_back(std::move(arg));
  return out;
}

}  // namespace ozarn::os
