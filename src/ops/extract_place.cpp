#include "ops/extract_place.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "ops/extract_messages.h"
#include "platform/fs.h"

namespace ozarn {

using namespace extract_msg;

namespace {

constexpr uint32_t DEFAULT_FILE_MODE = 0644;

std::string strip_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}


}  // namespace

// Opens the entry's directory (made as needed).  0 ready; 2 failed (reported).
int open_file_dir(DestinationDir& d, const EntryRecord& rec, Placement& p) {
  p.target = d.path() + "/" + rec.path;
  std::string bad;
  if (!os::name_can_be_held(rec.path, &bad)) {
    report(MSG_NAME_NOT_HELD, rec.path.c_str(), bad.c_str());
    return 2;
  }
  const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
  p.name = last_component(rec.path);
  int status = 0;
  p.dir = open_entry_dir(d, rel_dir, rec.path, parent_dir(p.target), MSG_CANNOT_CREATE, MSG_BLOCKED_BY_LINK, &status);
  if (!p.dir) {
    if (status == 0) report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

// Looks at the target in the open directory and opens the staged file
// beside it.  0 ready; 2 failed (reported).
int stage_file(OverwriteMode overwrite, Placement& p) {
  if (int r = check_target_at(p.dir.get(), p.name.c_str(), &p.exists)) {
    if (r == -2)
      report(MSG_NOT_REGULAR_TARGET, p.target.c_str());
    else
      report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  p.keep_existing = p.exists && overwrite == OverwriteMode::no_clobber;
  // Written beside the target; it takes the target's place (a symbolic link
  // there is replaced, never written through) only when complete and allowed.
  if (!p.keep_existing && p.staged.open_at(p.dir.get(), p.name) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

// Both steps.
int prepare_file(DestinationDir& d, const EntryRecord& rec, OverwriteMode overwrite, Placement& p) {
  return open_file_dir(d, rec, p) != 0 ? 2 : stage_file(overwrite, p);
}

FileMetadata metadata_of(const EntryRecord& rec) {
  FileMetadata meta;
  meta.mode = rec.mode != 0 ? rec.mode & 0xfff : DEFAULT_FILE_MODE;
  meta.set_mtime = true;
  meta.mtime = rec.mtime;
  meta.sync_new = false;
  return meta;
}

// The staged file holds the verified data: asks when the target exists,
// then puts the file in place.  Returns the status it adds (0 or 2).
int place_file(Placement& p, const EntryRecord& rec, int corrected, OverwriteMode overwrite) {
  if (p.keep_existing ||
      (p.exists && confirm_overwrite_at(p.dir.get(), p.name.c_str(), p.target.c_str(), overwrite) == 0)) {
    say(LINE_SKIPPED, shown_name(rec.path).c_str());
    return 0;
  }
  if (p.staged.commit(metadata_of(rec)) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
  return 0;
}

// Writes one verified file below the destination.  Returns the status it
// adds (0 or 2).
int extract_file(DestinationDir& d, const EntryRecord& rec, const std::vector<uint8_t>& data, int corrected,
                 OverwriteMode overwrite) {
  Placement p;
  if (open_file_dir(d, rec, p) != 0) return 2;
  // Where nothing is in the way the file is written straight under its
  // name; anything there (a file, a link, a directory) takes the staged way.
  const int r = write_new_file_at(p.dir.get(), p.name, data.data(), data.size(), metadata_of(rec));
  if (r < 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  if (r == 0) {
    say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  if (stage_file(overwrite, p) != 0) return 2;
  if (p.keep_existing) {
    confirm_overwrite_at(p.dir.get(), p.name.c_str(), p.target.c_str(), overwrite);
  } else if (write_with_holes(os::fileno(p.staged.file()), data.data(), data.size()) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return place_file(p, rec, corrected, overwrite);
}


// Makes (or opens) a folder entry's folder below the destination; *status
// 2 when a link is in the way (reported).
void make_dir(DestinationDir& destination, const EntryRecord& rec, int* status) {
  const std::string rel = strip_slashes(rec.path);
  std::string bad;
  if (!os::name_can_be_held(rel, &bad)) {
    report(MSG_NAME_NOT_HELD, rec.path.c_str(), bad.c_str());
    *status = 2;
    return;
  }
  if (open_entry_dir(destination, rel, rec.path, destination.path() + "/" + rec.path, MSG_CANNOT_MKDIR,
                     MSG_BLOCKED_BY_LINK, status))
    destination.note_entry(rel, rec.mode, rec.mtime);
}

}  // namespace ozarn
