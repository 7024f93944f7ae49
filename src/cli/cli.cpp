// Program entry: message prefix, the `ratio` hand-over, environment, option
// scan, GPU settlement, and the call of exactly one operation, whose result
// is the exit status.  Nothing touches the file system before dispatch.
#include "cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "bch/gpu.h"
#include "cli/cli_messages.h"
#include "cli/options.h"
#include "cli/record_steps.h"
#include "cli/restored_input.h"
#include "cli/usage.h"
#include "common/diag.h"
#include "common/file.h"
#include "format/checksum.h"
#include "heal/heal.h"
#include "ops/append.h"
#include "ops/create.h"
#include "ops/extract.h"
#include "ops/create_pipe.h"
#include "ops/list.h"
#include "ops/name_list.h"
#include "pipeline/entry_encode.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "recovery/record.h"
#include "repair/repair.h"

namespace ozarn {

namespace {

// A device index picked on the command line or in the environment is tried
// first; failing that, or with none, the mode stands as given.
void settle_gpu(const CliOptions& o) {
  if (o.gpu_device >= 0 && gpu_select_device(o.gpu_device) != 0) {
    report(MSG_GPU_DEVICE_UNAVAILABLE, o.gpu_device, gpu_device_count());
    gpu_set_mode(GPU_MODE_CPU);
    return;
  }
  gpu_set_mode(o.gpu_mode);
  if (o.gpu_mode == GPU_MODE_GPU && !gpu_device_present()) report(MSG_GPU_NO_DEVICE);
}

int usage_error_with(const char* message) {
  report(message);
  print_usage(err_stream());
  return 1;
}
// usage_error_with() whose message is checked to take no argument.
#define usage_error(message) (OZARN_CHECK_REPORT(message), usage_error_with(message))

std::vector<std::string> from(const std::vector<std::string>& v, size_t first) {
  return first < v.size() ? std::vector<std::string>(v.begin() + static_cast<long>(first), v.end())
                          : std::vector<std::string>();
}

std::string archive_name_of_create(const CliOptions& o) {
  if (o.positional.size() == 2) return o.positional[1];
  std::string base = o.positional[0];
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + ".ozarn";
}

// -t, -d and -r read the archive as its record restores it when it is
// damaged (the restored blocks over the archive, in place), and the archive
// itself otherwise.  op gets the input to read, or null for the archive.
// The blocks are checked against the record while op reads (see
// RestoredImage); what the record found is said after op's own output.
template <class Op>
int on_restored(const std::string& archive, Op op) {
  RestoredImage image(archive.c_str(), true);
  if (!image.reads_restored()) return op(nullptr);
  const RestoredInput restored(image);
  const int status = op(&restored);
  image.finish();
  return status;
}

// -t, -d, -l, -i and -tr of the archive "-": standard input, read as it
// arrives; no record is looked for.
template <class Op>
int on_stdin(Op op) {
  // Like the archive written to "-", one read from "-" never comes from
  // a terminal: the run would wait for keystrokes that are no archive.
  if (os::is_terminal(stdin)) {
    report(MSG_STDIN_TERMINAL);
    return 1;
  }
  os::set_binary(stdin);
  const PipeInput in(os::fileno(stdin));
  return op(&in);
}

// The reading modes' input: standard input for "-", else the archive (or,
// with restore, its record's restoration).
template <class Op>
int on_input(const std::string& archive, bool restore, Op op) {
  if (archive == "-") return on_stdin(op);
  return restore ? on_restored(archive, op) : op(nullptr);
}

// The patterns of --exclude-from join those of --exclude; -c and -a also
// read the paths of --files-from.  0, or 1 after the message.
int read_lists(const CliOptions& o, DateFilter& filter, std::vector<std::string>* listed) {
  for (const std::string& file : o.exclude_files) {
    if (!read_name_list(file, false, filter.excludes)) {
      report(MSG_LIST_UNREADABLE, file.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (listed && o.has_files_from && !read_name_list(o.files_from, o.null_separated, *listed)) {
    report(MSG_LIST_UNREADABLE, o.files_from.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

// The inputs of -c and -a: those named on the command line, then those of
// the list, which keep their listed paths.
CollectRules collect_rules(const CliOptions& o, const DateFilter& filter, std::vector<std::string>& inputs,
                           std::vector<std::string>& listed) {
  CollectRules rules;
  rules.excludes = filter.excludes;
  rules.recursive = o.recursive;
  rules.listed_from = inputs.size();
  inputs.insert(inputs.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  return rules;
}

int dispatch(const CliOptions& o) {
  const auto& pos = o.positional;
  const size_t n = pos.size();
  DateFilter filter = o.dates;
  const bool writes = o.mode == MODE_CREATE || o.mode == MODE_APPEND;
  std::vector<std::string> listed;
  if (int s = read_lists(o, filter, writes ? &listed : nullptr); s != 0) return s;
  if (writes && o.has_files_from && listed.empty() && n == 1) {
    report(MSG_FILES_FROM_EMPTY, o.files_from.c_str());
    return 1;
  }
  EncodeOptions enc;
  enc.t = bch_t_for_level(static_cast<unsigned>(o.bch_level));
  enc.pinned = o.pinned;

  if (o.recovery_percent != 0 && o.mode != MODE_CREATE && o.mode != MODE_APPEND && o.mode != MODE_PROTECT)
    return usage_error(MSG_RECOVERY_MODE);

  // "-" as the archive is a pipe: -c writes one, the reading modes read one.
  const bool stream_archive = n >= 1 && (o.mode == MODE_CREATE ? false : pos[0] == "-");
  if (stream_archive && (o.mode == MODE_APPEND || o.mode == MODE_REPAIR || o.mode == MODE_PROTECT ||
                         o.mode == MODE_HEAL))
    return usage_error(MSG_STREAM_MODE);

  switch (o.mode) {
    case MODE_CREATE:
    {
      if (n > 2) return usage_error(MSG_TOO_MANY_ARGS);
      // With --files-from the archive is the last positional, and an input
      // may come before it.
      const bool named_archive = n == 2 || o.has_files_from;
      const std::string archive = named_archive ? pos[n - 1] : archive_name_of_create(o);
      std::vector<std::string> inputs = from(pos, 0);
      if (named_archive) inputs.pop_back();
      const CollectRules rules = collect_rules(o, filter, inputs, listed);
      if (named_archive && archive == "-") {
        // Into a pipe: the progress lines go to standard error, beside the
        // messages, so that standard output holds the archive alone.
        if (o.recovery_percent != 0) return usage_error(MSG_STREAM_RECOVERY);
        if (os::is_terminal(stdout)) {
          report(MSG_STDOUT_TERMINAL);
          return 1;
        }
        set_streams(err_stream(), err_stream());
        return create_to_stream(inputs, stdout, o.compression_level, enc, rules);
      }
      return create_with_record(inputs, named_archive ? archive.c_str() : nullptr, archive, o.compression_level, enc,
                                o.overwrite, o.recovery_percent, rules);
    }
    case MODE_EXTRACT:
      // Selectors only follow an explicit destination.
      return on_input(pos[0], true, [&](const ArchiveInput* in) {
        return extract_or_test(pos[0].c_str(), n >= 2 ? pos[1].c_str() : nullptr, o.overwrite, true, from(pos, 2),
                               &filter, in);
      });
    case MODE_TEST:
      return on_input(pos[0], true, [&](const ArchiveInput* in) {
        return extract_or_test(pos[0].c_str(), nullptr, o.overwrite, false, from(pos, 1), &filter, in);
      });
    case MODE_PROTECT: {
      if (n != 1) return usage_error(MSG_PROTECT_ARGS);
      return protect_archive(pos[0], o.recovery_percent ? o.recovery_percent : DEFAULT_RECOVERY_PERCENT);
    }
    case MODE_HEAL:
      if (n != 1) return usage_error(MSG_HEAL_ARGS);
      return heal_archive(pos[0].c_str());
    case MODE_LIST:
      return on_input(pos[0], false, [&](const ArchiveInput* in) {
        return list_archive(pos[0].c_str(), from(pos, 1), &filter, in);
      });
    case MODE_INSPECT:
      return on_input(pos[0], false, [&](const ArchiveInput* in) {
        return inspect_archive(pos[0].c_str(), from(pos, 1), &filter, in);
      });
    case MODE_TREE:
      return on_input(pos[0], false, [&](const ArchiveInput* in) {
        return tree_archive(pos[0].c_str(), from(pos, 1), &filter, in);
      });
    case MODE_APPEND:
    {
      if (n < 2 && !o.has_files_from) return usage_error(MSG_APPEND_ARGS);
      std::vector<std::string> inputs = from(pos, 1);
      const CollectRules rules = collect_rules(o, filter, inputs, listed);
      return append_with_record(pos[0], inputs, o.compression_level, enc, o.recovery_percent, rules);
    }
    case MODE_REPAIR: {
      if (n > 2) return usage_error(MSG_REPAIR_ARGS);
      const std::string& out = n == 2 ? pos[1] : o.repair_output;
      return on_restored(pos[0], [&](const ArchiveInput* in) {
        return repair_archive(program_name(), pos[0].c_str(), out.c_str(), o.repair_level, o.time_budget,
                              o.has_repair_entry ? o.repair_entry.c_str() : nullptr, o.verbose, o.total_budget, in);
      });
    }
  }
  return 1;
}

// Every entry allocates and frees a few buffers of its size; with the
// allocator's defaults each small entry grew and trimmed the heap a few
// times (four brk calls per entry).  Up to this much free heap is kept for
// the next entry; large buffers are mapped and unmapped as before.
constexpr int HEAP_KEPT = 8 << 20;
constexpr int MAP_ABOVE = 4 << 20;

int run_checked(int argc, char** argv) {
  os::tune_allocator(HEAP_KEPT, HEAP_KEPT / 8, MAP_ABOVE);
  if (argc > 0) set_program_name(argv[0]);
  if (argc > 1 && std::string(argv[1]) == "ratio") return run_companion(argc, argv);
  checksum_init();

  CliOptions opts;
  if (read_gpu_environment(opts) != 0) return 1;
  opts.positional.reserve(static_cast<size_t>(argc));
  ScanResult scan = scan_arguments(argc, argv, opts);
  if (scan.finished) return scan.status;
  settle_gpu(opts);
  if (opts.mode == MODE_NONE || opts.positional.empty()) {
    print_usage(err_stream());
    return 1;
  }
  return dispatch(opts);
}

}  // namespace

int run(int argc, char** argv) {
  int status;
  try {
    status = run_checked(argc, argv);
  } catch (const std::bad_alloc&) {
    report("%s: out of memory\n");
    status = 2;
  }
  // Whatever the run printed must have reached standard output: a full disk
  // or a closed pipe there is an I/O error like any other (the run's own
  // work stands as it is).
  int write_error = 0;
  if (!stream_flushed(out_stream(), &write_error)) {
    report(MSG_STDOUT_FAILED, std::strerror(write_error));
    status = std::max(status, 2);
  }
  std::fflush(err_stream());
  return status;
}

}  // namespace ozarn
