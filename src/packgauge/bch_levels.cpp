/*
 * Packs the same inputs once at each BCH level, -e 0 to -e 7, and shows how the archive grows.
 * run_bch fills one BchLevelRow a level inside the scope of a working directory: run ozarn, take
 * the file size, read the entry headers, delete the archive. After that scope it derives the
 * parity bytes against the first row and prints a table or one JSON document. The levels must run
 * upward from 0, since the first row is the base for the rest.
 */
#include "packgauge/bch_levels.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bch/catalogue.h"
#include "common/diag.h"
#include "packgauge/archive_list.h"
#include "packgauge/json.h"
#include "packgauge/messages.h"
#include "packgauge/peers.h"
#include "packgauge/process.h"
#include "packgauge/tree.h"

namespace ozarn::gauge {

namespace {

constexpr int LEVELS = 8;
// The same for every run, so a difference in size between two rows comes from -e alone.
constexpr int ARCHIVE_LEVEL = 6;
constexpr char BCH_TITLE[] = "%" PRIu64 " files, %" PRIu64 " bytes, ozarn -%d\n";
constexpr char BCH_HEADING[] = "%-5s %3s %14s %14s %9s %9s  %s\n";
// Lines up with BCH_HEADING: "-e " plus two places fills its 5-wide first field, and %8.2f plus
// the percent sign fills a 9-wide one.
constexpr char BCH_ROW[] = "-e %-2d %3d %14" PRIu64 " %14" PRIu64 " %8.2f%% %9.3f  %s\n";

std::string codes_text(const std::map<unsigned, uint64_t>& codes) {
  if (codes.empty()) return "-";
  std::string out;
  for (const auto& [id, count] : codes) {
    const BchCode* c = bch_code_by_id(id);
    char buf[64];
    // At most 56 characters with 32-bit fields and a 20-digit count, so 64 is enough. An id that
    // the catalogue lacks is still listed, with m=0,t=0.
    std::snprintf(buf, sizeof buf, "%04x(m=%u,t=%u)x%" PRIu64, id, c ? c->m : 0, c ? c->t : 0, count);
    if (!out.empty()) out += " ";
    out += buf;
  }
  return out;
}

double percent_of(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

}  // namespace

int run_bch(const GaugeOptions& opts) {
  InterruptGuard guard;
  std::string ozarn = find_ozarn();
  if (ozarn.empty()) {
    report(MSG_NO_OZARN);
    return 2;
  }
  std::vector<BchLevelRow> rows;
  InputSet in;
  int status = 0;
  {
    WorkDir work;
    if (!open_work(opts.paths, work, in)) return 2;
    const Peer& peer = *peer_by_name("ozarn");
    for (int e = 0; e < LEVELS && !interrupted(); ++e) {
      char flag[16];
      std::snprintf(flag, sizeof flag, "-e %d", e);
      report(MSG_PROGRESS, size_t(e + 1), size_t(LEVELS), "ozarn", flag);
      char name[32];
      std::snprintf(name, sizeof name, "e%d.ozarn", e);
      std::string output = work / name;
      RunPlan plan = plan_run(peer, ozarn, "", ARCHIVE_LEVEL, in.names, output, "");
      BchLevelRow row;
      row.level = e;
      row.t = bch_t_for_level(static_cast<unsigned>(e));
      bool ok = true;
      for (auto argv : plan.compress) {
        // argv is a copy, so the plan keeps its own list. The option goes in after the first two
        // words, which the plan must therefore supply.
        argv.insert(argv.begin() + 2, {"-e", std::to_string(e)});
        CommandResult r = run_command({argv, in.dir, "", "", ""});
        row.encode_s += r.seconds;
        if (!r.started || r.status != 0) {
          // A run cut short by an interrupt is not reported as a failure; MSG_INTERRUPTED follows
          // below.
          if (!interrupted()) report(MSG_RUN_FAILED, "ozarn -c", r.status);
          ok = false;
          break;
        }
      }
      if (!ok) {
        status = 2;
        break;
      }
      std::error_code ec;
      row.archive_bytes = std::filesystem::file_size(output, ec);
      auto s = summarise_archive_file(output);
      if (!s || !s->damage.empty()) {
        report(MSG_DAMAGED, output.c_str(), s ? s->damage.c_str() : "not an ozarn archive");
        status = 3;
        break;
      }
      row.header_parity = s->parity;
      for (const auto& r : s->rows)
        if (r.code_id) ++row.codes[r.code_id];
      std::filesystem::remove(output, ec);
      rows.push_back(std::move(row));
    }
  }
  // Placed after the block so that WorkDir's destructor has run before the message says the files
  // are removed.
  if (interrupted()) report(MSG_INTERRUPTED);
  end_if_interrupted();

  // The front row is -e 0 whenever there is one: the loop starts there and stops at the first
  // failure.
  uint64_t base = rows.empty() ? 0 : rows.front().archive_bytes;
  std::vector<std::string> json_rows;
  if (!opts.json) {
    say(BCH_TITLE, in.files, in.bytes, ARCHIVE_LEVEL);
    say(BCH_HEADING, "level", "t", "archive_bytes", "parity_bytes", "parity", "encode_s", "codes (id(m,t)xentries)");
  }
  for (auto& r : rows) {
    // With a base of 1000, an archive of 1080 bytes gives 80 and 8.00%. A smaller archive gives 0,
    // where the unsigned subtraction would wrap.
    r.parity_bytes = r.archive_bytes >= base ? r.archive_bytes - base : 0;
    double pct = percent_of(r.parity_bytes, base);
    if (opts.json) {
      std::vector<std::string> codes;
      for (const auto& [id, count] : r.codes) {
        const BchCode* c = bch_code_by_id(id);
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04x", id);
        codes.push_back(JsonObject()
                            .add_string("code", hex)
                            .add("m", json_number(uint64_t(c ? c->m : 0)))
                            .add("t", json_number(uint64_t(c ? c->t : 0)))
                            .add("entries", json_number(count))
                            .str());
      }
      JsonObject o;
      // The casts pick an overload: a plain int converts to uint64_t and to double equally well,
      // which is ambiguous.
      o.add("level", json_number(uint64_t(r.level))).add("t", json_number(uint64_t(r.t)));
      o.add("archive_bytes", json_number(r.archive_bytes)).add("parity_bytes", json_number(r.parity_bytes));
      o.add("header_parity_bytes", json_number(r.header_parity)).add("parity_pct", json_number(pct));
      o.add("encode_s", json_number(r.encode_s)).add("codes", json_array(codes));
      json_rows.push_back(o.str());
    } else {
      say(BCH_ROW, r.level, r.t, r.archive_bytes, r.parity_bytes, pct, r.encode_s, codes_text(r.codes).c_str());
    }
  }
  if (opts.json) {
    JsonObject input;
    input.add("files", json_number(in.files)).add("bytes", json_number(in.bytes));
    say("%s\n", JsonObject().add_string("mode", "bch").add("input", input.str()).add("levels", json_array(json_rows)).str().c_str());
  }
  return status;
}

}  // namespace ozarn::gauge
