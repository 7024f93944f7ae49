/*
 * Finds archives and compressed files below the given paths and prints them, ranked by ratio, as a
 * table or as one JSON object. run_scan calls scan_paths, whose recursive walk hands regular files
 * to examine; that adds a row for a recognised file or one that cannot be opened. rank_rows then
 * orders the rows before they are printed. Ranking, printed original sizes and totals all ask
 * row_ratio, so they agree on which rows count. The returned status is 2 after a failed walk and 3
 * once a row is unreadable or damaged.
 */
#include "packgauge/scan.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "common/diag.h"
#include "common/file.h"
#include "platform/fs.h"
#include "packgauge/archive_list.h"
#include "packgauge/json.h"
#include "packgauge/messages.h"

namespace ozarn::gauge {

namespace {

constexpr char SCAN_HEADING[] = "%-48s %-6s %14s %14s %8s %8s  %s\n";
// The original size is a string here because a row without a ratio shows "-". The widths have to
// match in all three formats, or the columns no longer line up.
constexpr char SCAN_ROW[] = "%-48s %-6s %14s %14" PRIu64 " %8s %8s  %s\n";
constexpr char SCAN_TOTAL[] = "%-48s %-6s %14" PRIu64 " %14" PRIu64 " %8s %8s  %s\n";

// Damage rules out a ratio even when an original size was read, so a damaged file adds nothing to
// the totals.
std::optional<double> row_ratio(const ScanRow& r) {
  if (!r.unreadable.empty() || !r.what.damage.empty() || !r.what.original) return std::nullopt;
  return ratio_of(*r.what.original, r.stored);
}

std::string status_text(const ScanRow& r) {
  if (!r.unreadable.empty()) return "unreadable: " + r.unreadable;
  if (!r.what.damage.empty()) return "damaged: " + r.what.damage;
  return r.what.note.empty() ? "ok" : "ok (" + r.what.note + ")";
}

void examine(const std::string& path, std::vector<ScanRow>& rows) {
  File f = open_file(path.c_str(), "rb");
  // A file that cannot be opened still gets a row, with "?" for its format, and run_scan turns
  // that row into status 3.
  if (!f) {
    ScanRow row;
    row.path = path;
    row.unreadable = std::strerror(errno);
    row.what.format = "?";
    rows.push_back(std::move(row));
    return;
  }
  int64_t size = file_size(f.get());
  if (size < 0) return;
  Recognition what = recognise(f.get(), static_cast<uint64_t>(size));
  // An unknown format leaves no row, so such files are missing from the "found" count too.
  if (what.format.empty()) return;
  rows.push_back({path, static_cast<uint64_t>(size), std::move(what), {}});
}

void walk(const std::string& path, bool top, std::vector<ScanRow>& rows, int* status) {
  os::FileStatus st;
  if (os::link_status(path.c_str(), &st) != 0) {
    // Only this path is given up: the caller goes on with the next one.
    report(MSG_NO_SUCH_PATH, path.c_str(), std::strerror(errno));
    *status = std::max(*status, 2);
    return;
  }
  if (os::is_link(st.mode)) return;  // never followed, also when named
  if (os::is_regular(st.mode)) {
    examine(path, rows);
    return;
  }
  if (!os::is_directory(st.mode)) return;
  std::vector<std::string> names;
  if (os::list_dir(path.c_str(), names) != 0) {
    report(MSG_WALK, path.c_str(), std::strerror(errno));
    *status = std::max(*status, 2);
    return;
  }
  // Directory listings come in no dependable order; sorting makes the rows repeatable, also for
  // equal ratios, which the stable sort in rank_rows leaves in walk order.
  std::sort(names.begin(), names.end());
  // Avoids a doubled slash: "logs" becomes "logs/", while "logs/" and "/" stay as they are.
  std::string prefix = path == "/" ? "/" : (path.ends_with('/') ? path : path + "/");
  for (const auto& n : names) walk(prefix + n, false, rows, status);
  (void)top;
}

}  // namespace

std::vector<ScanRow> scan_paths(const std::vector<std::string>& paths, int* status) {
  std::vector<ScanRow> rows;
  for (const auto& p : paths) walk(p, true, rows, status);
  return rows;
}

void rank_rows(std::vector<ScanRow>& rows) {
  // Ratios 3.0 and 5.0 and two rows without one, at "b" and "a", come out as 5.0, 3.0, "a", "b".
  std::stable_sort(rows.begin(), rows.end(), [](const ScanRow& a, const ScanRow& b) {
    auto ra = row_ratio(a), rb = row_ratio(b);
    if (ra && rb) return *ra > *rb;
    if (ra || rb) return ra.has_value();
    return a.path < b.path;
  });
}

int run_scan(const GaugeOptions& opts) {
  int status = 0;
  std::vector<ScanRow> rows = scan_paths(opts.paths, &status);
  rank_rows(rows);
  uint64_t original = 0, stored = 0;  // each stops at 2^64 - 1
  bool saturated = false;
  size_t counted = 0;
  std::vector<std::string> json_rows;
  if (!opts.json) say(SCAN_HEADING, "path", "format", "original", "stored", "ratio", "entries", "status");
  for (const auto& r : rows) {
    if (!r.unreadable.empty()) status = 3;  // its row says why; the scan goes on
    if (!r.what.damage.empty()) {
      report(MSG_DAMAGED, r.path.c_str(), r.what.damage.c_str());
      status = 3;
    }
    auto ratio = row_ratio(r);
    if (ratio) {
      if (!saturating_add(original, *r.what.original) || !saturating_add(stored, r.stored)) saturated = true;
      ++counted;
    }
    if (opts.json) {
      JsonObject o;
      o.add_name("path", r.path).add_string("format", r.what.format);
      o.add("original", ratio ? json_number(*r.what.original) : json_null());
      o.add("stored", json_number(r.stored)).add("ratio", json_optional(ratio));
      o.add("entries", json_optional(r.what.entries)).add_string("status", status_text(r));
      // Kept until the end, since the JSON goes out as one object; table rows are printed as they
      // come.
      json_rows.push_back(o.str());
    } else {
      say(SCAN_ROW, r.path.c_str(), r.what.format.c_str(),
          ratio ? std::to_string(*r.what.original).c_str() : "-", r.stored, ratio_text(ratio).c_str(),
          r.what.entries ? std::to_string(*r.what.entries).c_str() : "-", status_text(r).c_str());
    }
  }
  // With five rows, one of them damaged and one without a recorded size, this can read "total (5
  // found, 3 with sizes)".
  std::string label = "total (" + std::to_string(rows.size()) + " found, " + std::to_string(counted) + " with sizes)";
  if (opts.json) {
    JsonObject total;
    total.add("found", json_number(uint64_t{rows.size()})).add("with_sizes", json_number(uint64_t{counted}));
    total.add("original", json_number(original)).add("stored", json_number(stored));
    total.add("ratio", json_optional(ratio_of(original, stored))).add("saturated", json_bool(saturated));
    say("%s\n", JsonObject().add_string("mode", "scan").add("rows", json_array(json_rows)).add("total", total.str()).str().c_str());
  } else {
    say(SCAN_TOTAL, label.c_str(), "", original, stored, ratio_text(ratio_of(original, stored)).c_str(), "", "");
  }
  return status;
}

}  // namespace ozarn::gauge
