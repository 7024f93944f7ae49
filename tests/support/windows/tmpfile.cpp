// The C runtime's tmpfile makes its files in the root of the current drive
// under names counted per process, so that test programs running side by
// side take each other's (and get none).  The tests get one made like the
// program's own scratch files instead: unique in the temporary folder, gone
// when closed.
#include <cstdio>
#include <string>

#include "platform/fs.h"

extern "C" FILE* __cdecl tmpfile(void) {
  std::string name = ozarn::os::temp_dir() + "/ozarn-tmpfile-XXXXXX";
  const int fd = ozarn::os::make_temp(name);
  if (fd < 0) return nullptr;
  ozarn::os::unlink(name.c_str());
  FILE* f = ozarn::os::fdopen(fd, "w+b");
  if (!f) ozarn::os::close(fd);
  return f;
}
