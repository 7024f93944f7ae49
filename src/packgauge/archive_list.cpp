/*
 * Walks the entry headers of ozarn archives, gathers a row for each entry and running totals, and
 * shows them as a table or as JSON. run_list opens each archive, passes it to walk_ozarn_entries
 * and renders the summary it gets back; summarise_archive_file returns the same kind of summary
 * for one path and renders nothing. Damage ends a walk but does not discard it: the rows read so
 * far are kept, and the reason is stored beside them.
 */
#include "packgauge/archive_list.h"

#include <cinttypes>

#include "bch/catalogue.h"
#include "common/diag.h"
#include "common/file.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "packgauge/json.h"
#include "packgauge/messages.h"

namespace ozarn::gauge {

namespace {

constexpr char REASON_HEADER[] = "truncated or corrupt entry header";
constexpr char REASON_CLAIMS[] = "entry %s claims more data than the file holds";
constexpr char REASON_TRUNCATED[] = "truncated archive";
constexpr char REASON_EARLY_END[] = "an end marker before the last entries (a damaged path length?)";

constexpr char LIST_TITLE[] = "%s\n";
constexpr char LIST_HEADING[] = "%-40s %12s %12s %12s %7s %3s %-5s %2s %2s %10s\n";
constexpr char LIST_ROW[] = "%-40s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %7s %3u %-5s %2s %2s %10" PRIu64 "\n";
// Same columns as LIST_ROW, except that the level is a string here so that the total line can
// leave it blank.
constexpr char LIST_TOTAL[] = "%-40s %12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %7s %3s %-5s %2s %2s %10" PRIu64 "\n";

std::string code_text(unsigned id) {
  if (id == 0) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", id);
  return buf;
}

std::string small_number(unsigned v) { return v == 0 ? "-" : std::to_string(v); }

// A code, m or t of 0 becomes null, where the table shows "-".
JsonObject row_json(const OzarnRow& r) {
  JsonObject o;
  o.add_name("path", r.path).add("directory", json_bool(r.directory));
  o.add("original", json_number(r.original)).add("payload", json_number(r.payload));
  o.add("stored", json_number(r.stored)).add("ratio", json_optional(ratio_of(r.original, r.stored)));
  o.add("level", json_number(uint64_t{r.level}));
  o.add("code", r.code_id ? json_string(code_text(r.code_id)) : json_null());
  o.add("m", r.m ? json_number(uint64_t{r.m}) : json_null()).add("t", r.t ? json_number(uint64_t{r.t}) : json_null());
  o.add("parity", json_number(r.parity));
  return o;
}

}  // namespace

// Compares against the room left before adding, so the sum cannot wrap. With total at UINT64_MAX -
// 5, a part of 5 still fits and returns true; a part of 6 pins the total at UINT64_MAX and returns
// false.
bool saturating_add(uint64_t& total, uint64_t part) {
  if (part > UINT64_MAX - total) {
    total = UINT64_MAX;
    return false;
  }
  total += part;
  return true;
}

// Original over stored: 300 bytes stored in 100 give 3.0. With nothing stored there is no ratio,
// which shows as "-" in the table.
std::optional<double> ratio_of(uint64_t original, uint64_t stored) {
  if (stored == 0) return std::nullopt;
  return static_cast<double>(original) / static_cast<double>(stored);
}

std::string ratio_text(std::optional<double> r) {
  if (!r) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", *r);
  return buf;
}

// Both callers check the archive header on f first. The entry count from that header is not used
// here: the walk runs until the end marker or the first damage.
OzarnSummary walk_ozarn_entries(FILE* f, uint64_t size) {
  OzarnSummary s;
  EntryIterator it(f, size, WalkMode::STRICT);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      // A path length turned to 0 reads as an end marker and hides what follows.
      if (!step.marker_is_last && it.header_follows_marker()) s.damage = REASON_EARLY_END;
      return s;
    }
    if (step.kind == StepKind::CORRUPT) {
      s.damage = REASON_HEADER;
      return s;
    }
    // An entry whose blob runs past the end of the file stops the walk here and gets no row, so
    // the totals cover only entries that fit.
    if (step.kind == StepKind::UNREACHABLE || !step.blob_fits) {
      char buf[256];
      // The path is cut to 160 bytes; with the 43 bytes of fixed text the message stays within
      // buf.
      std::snprintf(buf, sizeof buf, REASON_CLAIMS, step.rec.path.substr(0, 160).c_str());
      s.damage = step.kind == StepKind::UNREACHABLE ? REASON_TRUNCATED : buf;
      return s;
    }
    const EntryRecord& rec = step.rec;
    OzarnRow row;
    row.path = rec.path;
    row.directory = rec.is_directory();
    row.original = rec.original_size;
    row.payload = rec.payload_size;
    row.stored = rec.stored_size;
    row.level = rec.level;
    if (rec.has_bch()) {
      // The catalogue may not know the id. The row then keeps the id but has m and t at 0, shown
      // as "-".
      const BchCode* code = bch_code_by_id(rec.code_id());
      row.code_id = rec.code_id();
      row.m = code ? code->m : 0;
      row.t = code ? code->t : 0;
      // Parity is what the stored size adds to the payload: 1100 stored for a payload of 1000
      // gives 100. The comparison keeps the unsigned subtraction from wrapping when stored is the
      // smaller.
      row.parity = rec.stored_size > rec.payload_size ? rec.stored_size - rec.payload_size : 0;
    }
    // Each pair joins the address of a total with this row's part. Once one total has been pinned,
    // saturated stays set for the rest of the walk.
    for (auto [total, part] : {std::pair{&s.original, row.original}, {&s.payload, row.payload},
                               {&s.stored, row.stored}, {&s.parity, row.parity}})
      if (!saturating_add(*total, part)) s.saturated = true;
    s.rows.push_back(std::move(row));
  }
}

// Empty when the file cannot be opened or measured or its header is refused; damage further on
// still yields a summary, with damage set.
std::optional<OzarnSummary> summarise_archive_file(const std::string& path) {
  File f = open_file(path.c_str(), "rb");
  if (!f) return std::nullopt;
  int64_t size = file_size(f.get());
  uint8_t version = 0;
  uint32_t count = 0;
  if (size < 0 || read_archive_header(f.get(), &version, &count) != 0) return std::nullopt;
  return walk_ozarn_entries(f.get(), static_cast<uint64_t>(size));
}

// Returns the highest status met, with 3 for a damaged archive. A failing archive does not keep
// the later ones from being listed.
int run_list(const GaugeOptions& opts) {
  int worst = 0;
  std::vector<std::string> docs;
  for (const auto& archive : opts.paths) {
    File f;
    uint32_t count = 0;
    uint64_t size = 0;
    int status = open_archive(archive.c_str(), f, &count, &size);
    if (status != 0) {
      worst = std::max(worst, status);
      // In JSON mode an archive that cannot be opened still gets an object, so the output accounts
      // for each path given.
      if (opts.json)
        docs.push_back(JsonObject()
                           .add_name("archive", archive)
                           .add_string("status", status == 2 ? "unreadable" : "not an ozarn archive")
                           .str());
      continue;
    }
    OzarnSummary s = walk_ozarn_entries(f.get(), size);
    if (!s.damage.empty()) {
      report(MSG_DAMAGED, archive.c_str(), s.damage.c_str());
      worst = std::max(worst, 3);
    }
    if (opts.json) {
      std::vector<std::string> rows;
      for (const auto& r : s.rows) rows.push_back(row_json(r).str());
      JsonObject total;
      total.add("entries", json_number(uint64_t{s.rows.size()})).add("original", json_number(s.original));
      total.add("payload", json_number(s.payload)).add("stored", json_number(s.stored));
      total.add("ratio", json_optional(ratio_of(s.original, s.stored))).add("parity", json_number(s.parity));
      total.add("archive_bytes", json_number(size)).add("saturated", json_bool(s.saturated));
      docs.push_back(JsonObject()
                         .add_name("archive", archive)
                         .add_string("status", s.damage.empty() ? "ok" : "damaged: " + s.damage)
                         .add("entries", json_array(rows))
                         .add("total", total.str())
                         .str());
      continue;
    }
    say(LIST_TITLE, archive.c_str());
    say(LIST_HEADING, "path", "original", "payload", "stored", "ratio", "lvl", "code", "m", "t", "parity");
    for (const auto& r : s.rows)
      say(LIST_ROW, r.path.c_str(), r.original, r.payload, r.stored, ratio_text(ratio_of(r.original, r.stored)).c_str(),
          r.level, code_text(r.code_id).c_str(), small_number(r.m).c_str(), small_number(r.t).c_str(), r.parity);
    char label[64];
    std::snprintf(label, sizeof label, "total (%zu entries, %" PRIu64 " bytes)", s.rows.size(), size);
    say(LIST_TOTAL, label, s.original, s.payload, s.stored, ratio_text(ratio_of(s.original, s.stored)).c_str(), "",
        "", "", "", s.parity);
  }
  // Printed once after the loop, so that all archives share a single JSON document.
  if (opts.json) say("%s\n", JsonObject().add_string("mode", "list").add("archives", json_array(docs)).str().c_str());
  return worst;
}

}  // namespace ozarn::gauge
