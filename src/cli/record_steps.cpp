// Record sequencing of the writing modes.
#include "cli/record_steps.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "common/diag.h"
#include "common/file.h"
#include "common/place.h"
#include "heal/heal.h"
#include "heal/messages.h"
#include "ops/append.h"
#include "ops/extract.h"
#include "platform/fs.h"
#include "recovery/messages.h"
#include "recovery/record.h"

namespace ozarn {

using namespace heal_msg;

namespace {

// Writes the record of an archive that exists and is complete.  A record
// name held by anything but a regular file is never replaced.
int write_record(const std::string& archive, int percent) {
  if (path_kind(link_target_path(archive).c_str()) != PathKind::regular) return 0;
  const std::string record = record_path_for(archive.c_str());
  if (path_kind(record.c_str()) == PathKind::other) {
    report(record_msg::CANNOT_WRITE, record.c_str(), NOT_A_REGULAR_FILE);
    return 2;
  }
  return write_recovery_record(archive.c_str(), percent);
}

// -t of the whole archive, its diagnostics included, without the per-entry lines.
int test_quietly(const char* archive) {
  FILE* out = out_stream();
  File sink = open_file(os::NULL_DEVICE, "w");
  if (sink) set_streams(sink.get(), err_stream());
  const int status = extract_or_test(archive, nullptr, OverwriteMode::ask, false, {}, nullptr);
  set_streams(out, err_stream());
  return status;
}

// The hook that runs just before a new archive takes the old one's place:
// the old record goes first (a regular file only), so that no interrupted
// run can leave the new archive beside it.  It notes that it ran.
struct DropOldRecord {
  std::string record;
  bool ran = false;
  bool operator()() {
    ran = true;
    switch (path_kind(record.c_str())) {
      case PathKind::none:
        return true;
      case PathKind::other:
        report(OLD_RECORD_KEPT, record.c_str());
        return true;
      case PathKind::regular:
        break;
    }
    if (remove_regular_file(record.c_str()) == 0 || errno == ENOENT) return true;
    report(OLD_RECORD_STAYS, record.c_str(), std::strerror(errno));
    return false;
  }
};

}  // namespace

int create_with_record(const std::vector<std::string>& inputs, const char* output, const std::string& archive,
                       int level, const EncodeOptions& options, OverwriteMode overwrite, int percent,
                       const CollectRules& rules) {
  DropOldRecord drop{record_path_for(archive.c_str())};
  const int status = create_archive(inputs, output, level, options, overwrite, std::ref(drop), rules);
  // Status 2 also ends a run whose archive was written but some inputs were
  // skipped; a declined overwrite leaves the old archive and its record.
  if ((status != 0 && status != 2) || percent == 0 || !drop.ran) return status;
  return std::max(status, write_record(archive, percent));
}

int append_with_record(const std::string& archive, const std::vector<std::string>& inputs, int level,
                       const EncodeOptions& options, int percent, const CollectRules& rules) {
  DropOldRecord drop{record_path_for(archive.c_str())};
  const PathKind existing = path_kind(drop.record.c_str());
  if (percent == 0 && existing == PathKind::regular) percent = existing_record_percent(archive.c_str());
  if (percent != 0 && existing == PathKind::other) {
    report(record_msg::CANNOT_WRITE, drop.record.c_str(), NOT_A_REGULAR_FILE);
    percent = 0;
  }
  // A record made of damaged bytes would make the damage permanent.
  if (percent != 0 && path_kind(archive.c_str()) != PathKind::none) {
    if (int s = refuse_if_damaged(archive.c_str(), true); s != 0) return s;
  }
  if (percent == 0) return append_to_archive(archive.c_str(), inputs, level, options, {}, rules);
  const int status = append_to_archive(archive.c_str(), inputs, level, options, std::ref(drop), rules);
  // Once the old record is gone the archive gets a new one, also when the
  // append failed after that and the archive was put back as it was.
  if (!drop.ran) return status;
  return std::max(status, write_record(archive, percent));
}

int protect_archive(const std::string& archive, int percent) {
  // A record name held by anything else is refused before any work.
  if (const std::string record = record_path_for(archive.c_str()); path_kind(record.c_str()) == PathKind::other) {
    report(record_msg::CANNOT_WRITE, record.c_str(), NOT_A_REGULAR_FILE);
    return 2;
  }
  if (path_kind(link_target_path(archive).c_str()) != PathKind::regular) return refuse_if_damaged(archive.c_str(), true);
  // The record is made while the archive is tested, on a thread of its own
  // (no progress line of its own, its messages kept), and put in its place
  // only when the test finds nothing.
  StagedRecordPtr staged;
  int made = 0;
  std::string said;
  std::exception_ptr error;
  std::thread maker;
  try {
    maker = std::thread([&] {
      ReportCapture capture;
      try {
        made = stage_recovery_record(archive.c_str(), percent, false, staged);
      } catch (...) {
        error = std::current_exception();
      }
      said = capture.take();
    });
  } catch (const std::system_error&) {  // no thread to spare: made after the test
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{maker};
  int s = refuse_if_damaged(archive.c_str(), true);
  if (s == 0 && (s = test_quietly(archive.c_str())) != 0) report_damaged_archive(archive.c_str());
  const bool threaded = maker.joinable();
  if (threaded) maker.join();
  if (error) std::rethrow_exception(error);
  if (s != 0) return s;
  if (!threaded) made = stage_recovery_record(archive.c_str(), percent, true, staged);
  if (!said.empty()) {
    OutputGuard guard;
    std::fputs(said.c_str(), err_stream());
  }
  return made != 0 ? made : commit_recovery_record(*staged);
}

}  // namespace ozarn
