// UTF-8 inside the program, UTF-16 at the Windows calls.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ozarn::os {

std::wstring widen(const std::string& s);
// Whether s is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF): bytes that are not would come back from the system as
// other characters, under another name.
bool is_utf8(const std::string& s);
std::string narrow(const wchar_t* s, size_t n);
inline std::string narrow(const std::wstring& s) { return narrow(s.data(), s.size()); }

// A path for the wide calls: '/' made '\', and beyond the classic length
// limit the absolute "\\?\" form.
std::wstring system_path(const std::string& path);

// The arguments of a command line as CommandLineToArgvW splits them
// (without the shell's library it lives in); the program's name first.
std::vector<std::wstring> split_command_line(const wchar_t* line);

// errno for a GetLastError() code.
int errno_of(DWORD error);
// Sets errno from GetLastError() and returns -1.
int fail_with_last_error();

}  // namespace ozarn::os
