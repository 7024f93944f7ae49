// Listing (-l), inspection (-i) and the tree view (-tr).  All three step
// through the entry headers and seek over the blobs; no blob is ever read.
#include "ops/list.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "common/diag.h"
#include "common/file.h"
#include "common/size_text.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "platform/system.h"

namespace ozarn {

namespace {

constexpr char MSG_BAD_HEADER[] = "%s: truncated or corrupt entry header\n";
constexpr char MSG_TRUNCATED[] = "%s: truncated archive\n";

constexpr char LIST_HEADING[] = "%-40s %12s %12s  lvl ecc       crc16\n";
constexpr char LIST_ROW[] = "%-40s %12s %12s  %d   %-8s  %04x\n";
constexpr char LIST_SUMMARY[] = "%u entries\n";
constexpr char INSPECT_HEADING[] = "%-40s %-10s %-4s %-11s %-20s %12s %12s  %3s %-8s %6s\n";
constexpr char INSPECT_ROW[] = "%-40s %-10s %04o %-11s %-20s %12s %12s  %3u %-8s %04x\n";
constexpr char INSPECT_SUMMARY[] = "%u entries (%u directories, %u files)\n";
constexpr char TREE_SUMMARY[] = "\n%u directories, %u files\n";

constexpr char TREE_BRANCH[] = "├── ";
constexpr char TREE_LAST[] = "└── ";
constexpr char TREE_PIPE[] = "│   ";
constexpr char TREE_SPACE[] = "    ";
constexpr size_t TREE_PREFIX_MAX = 4095;

// The error-correction column: "BCH 002a" or "-".
std::string ecc_text(const EntryRecord& rec) {
  if (!rec.has_bch()) return "-";
  char buf[16];
  std::snprintf(buf, sizeof buf, "BCH %04x", static_cast<unsigned>(rec.code_id()));
  return buf;
}

// Walks the headers of an archive, calling show(rec) for every entry that
// passes the selectors and the date filter.  0 when the end marker was
// reached; else the exit status (message printed) when the walk could not
// go on; else, negative, minus the bits of what the walk found, which make
// the status 3 once the caller's output is complete: TRAILING_HEADER_BIT
// when an entry header follows the marker (a damaged path length cut the
// listing short; the caller reports it), DUPLICATE_PATH_BIT when an entry
// repeats the path of an earlier one (reported as it is met).
constexpr int TRAILING_HEADER_BIT = 1, DUPLICATE_PATH_BIT = 2;

template <class Show>
int scan_headers(const char* archive, const ArchiveInput* input, const char* heading,
                 const std::vector<std::string>& selectors, const DateFilter* filter, uint32_t* shown, Show&& show) {
  std::unique_ptr<ArchiveInput> opened;
  uint32_t count = 0;
  int status = input ? check_archive_header(*input, archive, &count) : open_archive(archive, opened, &count);
  if (status != 0) return status;
  const ArchiveInput& in = input ? *input : *opened;
  if (heading) say("%s", heading);
  *shown = 0;
  int found = 0;
  EntryIterator it(in, in.size(), WalkMode::STRICT);
  it.track_paths();
  it.headers_only();
  for (;;) {
    const EntryStep& step = it.next();
    switch (step.kind) {
      case StepKind::END:
        // Plain bytes after the marker are accepted; an entry header there
        // means that a damaged path length cut the listing short.
        if (!step.marker_is_last && it.header_follows_marker()) found |= TRAILING_HEADER_BIT;
        return -found;
      case StepKind::CORRUPT:
        report(MSG_BAD_HEADER);
        return 3;
      case StepKind::UNREACHABLE:
        // A stored size that no file position can hold: a crafted size can
        // never move the reader backwards.
        report(MSG_TRUNCATED);
        return 3;
      case StepKind::ENTRY:
        break;
    }
    // A blob past the end is seeked over; the next header read then fails.
    if (!entry_selected(step.rec.path.c_str(), step.rec.mtime, selectors, filter)) continue;
    // A second entry with a path already seen is listed as it is, and
    // reported: one of the two names is damaged.
    if (step.duplicate_path) {
      report(MSG_DUPLICATE_PATH, static_cast<unsigned long long>(step.offset), step.rec.path.c_str());
      found |= DUPLICATE_PATH_BIT;
    }
    show(step.rec);
    ++*shown;
  }
}

// The status of a listing whose output is complete.
int finish_listing(int scan_status, const char* archive) {
  if (scan_status >= 0) return 0;
  if (-scan_status & TRAILING_HEADER_BIT) report(MSG_TRAILING_BYTES, archive);
  return 3;
}

}  // namespace

const char* no_match_message(bool have_selectors, const DateFilter* filter) {
  bool dated = date_filter_active(filter);
  if (have_selectors)
    return dated ? "no entries match the given selector(s) and date filter(s)" : "no entries match the given selector(s)";
  return dated ? "no entries match the given date filter(s)" : nullptr;
}

void format_mtime_utc(int64_t mtime, char out[32]) {
  std::strcpy(out, "-");
  if (mtime < 0) return;
  struct tm tm;
  if (!os::utc_time(mtime, &tm)) return;
  if (std::strftime(out, 32, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) std::strcpy(out, "-");
}

void format_mode_symbolic(bool is_directory, uint32_t mode, char out[11]) {
  static const char letters[] = "rwxrwxrwx";
  out[0] = is_directory ? 'd' : '-';
  for (int i = 0; i < 9; ++i) out[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
  if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) out[6] = (mode & 010) ? 's' : 'S';
  if (mode & 01000) out[9] = (mode & 01) ? 't' : 'T';
  out[10] = '\0';
}

int list_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                 const ArchiveInput* input) {
  char heading[128];
  std::snprintf(heading, sizeof heading, LIST_HEADING, "path", "original", "stored");
  uint32_t shown = 0;
  int status = scan_headers(archive, input, heading, selectors, filter, &shown, [](const EntryRecord& rec) {
    say(LIST_ROW, shown_name(rec.path).c_str(), format_size(rec.original_size).c_str(), format_size(rec.stored_size).c_str(),
        static_cast<int>(rec.level), ecc_text(rec).c_str(), static_cast<unsigned>(rec.crc16));
  });
  if (status > 0) return status;
  if (shown == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) {
      say("%s\n", msg);
      return finish_listing(status, archive);
    }
  }
  say(LIST_SUMMARY, shown);
  return finish_listing(status, archive);
}

int inspect_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                    const ArchiveInput* input) {
  char heading[160];
  std::snprintf(heading, sizeof heading, INSPECT_HEADING, "path", "type", "perm", "symbolic", "mtime (UTC)",
                "original", "stored", "lvl", "ecc", "crc16");
  uint32_t shown = 0, dirs = 0, files = 0;
  int status = scan_headers(archive, input, heading, selectors, filter, &shown, [&](const EntryRecord& rec) {
    char mtime[32], symbolic[11];
    format_mtime_utc(rec.mtime, mtime);
    format_mode_symbolic(rec.is_directory(), rec.mode, symbolic);
    say(INSPECT_ROW, shown_name(rec.path).c_str(), rec.is_directory() ? "directory" : "file",
        static_cast<unsigned>(rec.mode & 0xfff), symbolic, mtime, format_size(rec.original_size).c_str(),
        format_size(rec.stored_size).c_str(), static_cast<unsigned>(rec.level), ecc_text(rec).c_str(),
        static_cast<unsigned>(rec.crc16));
    ++(rec.is_directory() ? dirs : files);
  });
  if (status > 0) return status;
  if (shown == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) {
      say("%s\n", msg);
      return finish_listing(status, archive);
    }
  }
  say(INSPECT_SUMMARY, shown, dirs, files);
  return finish_listing(status, archive);
}

int tree_archive(const char* archive, const std::vector<std::string>& selectors, const DateFilter* filter,
                 const ArchiveInput* input) {
  TreeNode root;
  uint32_t shown = 0;
  int status = scan_headers(archive, input, nullptr, selectors, filter, &shown, [&](const EntryRecord& rec) {
    // Split at '/', skipping empty components; the last one carries the
    // entry's kind and size, the others are directories.
    const std::string& p = rec.path;
    TreeNode* node = &root;
    size_t pos = 0;
    std::string pending;
    bool have_pending = false;
    while (pos <= p.size()) {
      size_t slash = p.find('/', pos);
      if (slash == std::string::npos) slash = p.size();
      if (slash > pos) {
        if (have_pending) node = &tree_child(*node, pending, true, 0);
        pending.assign(p, pos, slash - pos);
        have_pending = true;
      }
      pos = slash + 1;
    }
    if (have_pending)
      tree_child(*node, pending, rec.is_directory(), rec.is_directory() ? 0 : rec.original_size);
  });
  if (status > 0) return status;
  if (shown == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) {
      say("%s\n", msg);
      return finish_listing(status, archive);
    }
  }
  say("%s\n", shown_name(archive).c_str());
  tree_print(root, "");
  uint32_t dirs = 0, files = 0;
  tree_count(root, &dirs, &files);
  say(TREE_SUMMARY, dirs, files);
  return finish_listing(status, archive);
}

TreeNode::~TreeNode() {
  // Paths may nest tens of thousands of levels deep: unlink the subtree
  // level by level instead of letting each node's destructor recurse.
  std::vector<std::unique_ptr<TreeNode>> pending;
  for (auto& kv : children) pending.push_back(std::move(kv.second));
  children.clear();
  while (!pending.empty()) {
    std::unique_ptr<TreeNode> n = std::move(pending.back());
    pending.pop_back();
    for (auto& kv : n->children) pending.push_back(std::move(kv.second));
    n->children.clear();
  }
}

TreeNode& tree_child(TreeNode& parent, const std::string& name, bool is_directory, uint64_t size) {
  auto it = parent.children.find(name);
  if (it != parent.children.end()) {
    TreeNode& n = *it->second;
    if (is_directory && !n.is_directory) {
      n.is_directory = true;
      n.size = 0;
    }
    return n;
  }
  auto node = std::make_unique<TreeNode>(name, is_directory, size);
  TreeNode& ref = *node;
  parent.children.emplace(name, std::move(node));
  return ref;
}

void tree_print(const TreeNode& node, const std::string& prefix) {
  // Depth-first with an explicit stack.  Every level's prefix is its
  // parent's plus four columns, cut at TREE_PREFIX_MAX bytes, so one shared
  // string and each level's length describe them all.
  struct Level {
    const TreeNode* node;
    std::map<std::string, std::unique_ptr<TreeNode>>::const_iterator next;
    size_t prefix_len;
  };
  std::string pre = prefix;
  std::vector<Level> stack{{&node, node.children.begin(), pre.size()}};
  while (!stack.empty()) {
    Level& lv = stack.back();
    if (lv.next == lv.node->children.end()) {
      stack.pop_back();
      continue;
    }
    const TreeNode& child = *lv.next->second;
    ++lv.next;
    bool last = lv.next == lv.node->children.end();
    pre.resize(lv.prefix_len);
    const char* connector = last ? TREE_LAST : TREE_BRANCH;
    if (!child.is_directory) {
      say("%s%s%s (%s)\n", pre.c_str(), connector, shown_name(child.name).c_str(), format_size(child.size).c_str());
      continue;
    }
    say("%s%s%s/\n", pre.c_str(), connector, shown_name(child.name).c_str());
    if (child.children.empty()) continue;
    pre += last ? TREE_SPACE : TREE_PIPE;
    if (pre.size() > TREE_PREFIX_MAX) pre.resize(TREE_PREFIX_MAX);
    stack.push_back({&child, child.children.begin(), pre.size()});
  }
}

void tree_count(const TreeNode& node, uint32_t* directories, uint32_t* files) {
  uint32_t d = 0, f = 0;
  std::vector<const TreeNode*> pending{&node};
  while (!pending.empty()) {
    const TreeNode* n = pending.back();
    pending.pop_back();
    for (const auto& kv : n->children) {
      ++(kv.second->is_directory ? d : f);
      pending.push_back(kv.second.get());
    }
  }
  *directories = d;
  *files = f;
}

}  // namespace ozarn
