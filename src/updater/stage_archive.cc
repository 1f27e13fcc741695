#include "updater/stage_archive.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "common/path.h"
#include "platform/platform.h"
#include "updater/entry_name.h"
#include "updater/staged_directories.h"
#include "zip/zip_reader.h"

namespace quarry::updater {
namespace {

// What extraction does with one entry. Every entry is opened (its local
// header checked, encryption refused) whatever its name; only files are read.
struct Step {
  // too_deep: past ENTRY_DEPTH_LIMIT; the extraction fails before it starts.
  enum class Kind { open_only, directory, file, too_deep } kind = Kind::open_only;
  std::string path;  // relative to the staging directory
  std::uint32_t permissions = 0644;
};

Step plan_entry(const zip::EntryRecord& record) {
  const std::optional<std::string> relative = enclosed_entry_path(record.raw_name);
  if (!relative) return {};
  const std::string& path = *relative;
  if (path_depth(path) > ENTRY_DEPTH_LIMIT) return {Step::Kind::too_deep};
  if (record.is_directory()) return {Step::Kind::directory, path};
  // A file entry whose name comes down to nothing ("C:", "//server/share")
  // names no file; writing it would hit the staging directory itself.
  if (relative->empty()) return {};
  return {Step::Kind::file, path, record.unix_permissions().value_or(0644)};
}

// Has the disk write the staged files while the later ones are inflated,
// where one flush of the volume makes them durable at the end: a thread of
// its own flushes the volume each time another WRITEBACK_STEP bytes were
// staged since its last flush began, so that the flush at the end finds
// little left to write (200 MB, 5,000 files: 0.71 s against 0.81 s without;
// started file by file instead, with sync_file_range, the write-out cost
// more than it saved). Its flushes' failures are the final flush's to
// report.
class VolumeWriteback {
 public:
  explicit VolumeWriteback(const platform::Directory& volume) : volume_(volume), thread_([this] { run(); }) {}
  ~VolumeWriteback() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void staged(std::uint64_t bytes) {
    bool enough = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      staged_ += bytes;
      enough = staged_ - flushed_ >= WRITEBACK_STEP;
    }
    if (enough) wake_.notify_one();
  }

 private:
  static constexpr std::uint64_t WRITEBACK_STEP = std::uint64_t{32} << 20;
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || staged_ - flushed_ >= WRITEBACK_STEP; });
      if (stopping_) return;
      flushed_ = staged_;
      lock.unlock();
      (void)volume_.flush_volume();
      lock.lock();
    }
  }
  const platform::Directory& volume_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t staged_ = 0;
  std::uint64_t flushed_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// What one worker keeps from entry to entry.
struct Worker {
  StagedDirectories directories;
  bool flush_each;             // each file, once written; else the volume at the end
  VolumeWriteback* writeback;  // with the volume's flush at the end: its write-out
  std::vector<char> buffer = std::vector<char>(EXTRACT_BUFFER_SIZE);
};

// A staged file is later renamed into the installation as it is, so it is
// made with what the installed file gets: the entry's permission bits (less
// the umask), less write for group and others when this process is elevated.
std::uint32_t staged_mode(std::uint32_t permissions) {
  static const bool elevated = platform::process_is_elevated();
  return permissions & (elevated ? 0755u : 0777u);
}

// "<what> '<staged path>': <error>", the system's code kept (running out
// of space is told apart by it).
Error failed_at(const char* what, const StagedDirectories& directories, const std::string& path, const Error& error) {
  return Error{std::string(what) + " '" + join_path(directories.root().path(), path) + "': " + error.message,
               error.os_code};
}

Status extract_file(zip::EntryReader& reader, Worker& worker, const std::string& path, std::uint32_t permissions) {
  std::vector<char>& buffer = worker.buffer;
  Result<platform::File> out = worker.directories.create_file(path, staged_mode(permissions));
  if (!out) return failed_at("Failed to create", worker.directories, path, out.error());
  // The reader hands over what one piece of input gives; the buffer is
  // filled before it is written, so a file that fits takes one write.
  std::size_t filled = 0;
  for (;;) {
    Result<std::size_t> n = reader.read(buffer.data() + filled, buffer.size() - filled);
    if (!n) return n.error();
    filled += *n;
    if (*n != 0 && filled < buffer.size()) continue;
    if (filled != 0) {
      if (Status s = out->write_all(std::string_view(buffer.data(), filled)); !s) {
        return failed_at("Failed to write", worker.directories, path, s.error());
      }
      if (worker.writeback != nullptr) worker.writeback->staged(filled);
    }
    // Durable before it is renamed into place: flushed here, by each
    // worker for its own files, so that the flushes run side by side
    // (unless one flush of the volume does it at the end).
    if (*n == 0) {
      if (!worker.flush_each) return {};
      if (Status s = out->flush(); !s) return failed_at("Failed to write", worker.directories, path, s.error());
      return {};
    }
    filled = 0;
  }
}

Status run_step(zip::Archive& archive, Worker& worker, std::size_t index, const Step& step) {
  // Opened before the name is looked at: an encrypted or damaged entry
  // fails the update even when its name would have been skipped.
  Result<zip::EntryReader> reader = archive.open_entry(index);
  if (!reader) return reader.error();
  switch (step.kind) {
    case Step::Kind::open_only:
    case Step::Kind::too_deep:
      return {};
    case Step::Kind::directory: {
      Result<const platform::Directory*> made = worker.directories.directory(step.path);
      return made ? Status{} : Status(failed_at("Failed to create", worker.directories, step.path, made.error()));
    }
    case Step::Kind::file:
      return extract_file(*reader, worker, step.path, step.permissions);
  }
  return {};
}

// Whether the entries can be extracted side by side with the outcome of
// extracting them one after another: no two files land on one path (the
// later would have to win), and no file lands where another entry needs a
// directory (the order of the two would decide which one fails). Paths are
// compared as the file system does (on Windows without regard to case).
bool independent(const std::vector<Step>& steps) {
  std::set<std::string> files, directories;
  for (const Step& step : steps) {
    if (step.kind == Step::Kind::open_only || step.kind == Step::Kind::too_deep) continue;
    const std::string key = platform::path_identity(step.path);
    if (step.kind == Step::Kind::file && !files.insert(key).second) return false;
    if (step.kind == Step::Kind::directory) directories.insert(key);
    for (std::string parent = parent_path(step.path); !parent.empty();) {
      directories.insert(platform::path_identity(parent));
      const std::string up = parent_path(parent);
      if (up == parent) break;
      parent = up;
    }
  }
  for (const std::string& file : files) {
    if (directories.count(file) != 0) return false;
  }
  return true;
}

// Entries taken in central-directory order by `workers` threads (the
// calling one among them), each reading the archive at its own offsets.
// Once an entry fails, no later one is started; every earlier one is
// finished, so the failure reported is the first in the order.
Status extract_in_parallel(zip::Archive& archive, const platform::Directory& staging, const std::vector<Step>& steps,
                           unsigned workers, bool flush_each, VolumeWriteback* writeback) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{none};
  std::vector<Status> outcomes(steps.size());
  const auto work = [&] {
    Worker worker{StagedDirectories(staging, held_directories_max(platform::descriptor_limit(), workers)), flush_each,
                  writeback};
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= steps.size() || i > first_failure.load()) return;
      outcomes[i] = run_step(archive, worker, i, steps[i]);
      if (!outcomes[i]) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still does the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  const std::size_t failed = first_failure.load();
  return failed == none ? Status{} : outcomes[failed];
}

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kDeflateRatioMax = 1032;

// "The archive entry '<name>' lies more than 128 levels deep.", the name
// cut short (whole characters) past 100 bytes.
Error too_deep(const zip::EntryRecord& record) {
  std::string name = decode_entry_name(record.raw_name);
  if (name.size() > 100) {
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut) + "...";
  }
  return make_error("The archive entry '" + name + "' lies more than " + std::to_string(ENTRY_DEPTH_LIMIT) +
                    " levels deep.");
}

Status extract_entries(zip::ByteSource& source, const platform::Directory& staging, bool flush_each) {
  std::optional<VolumeWriteback> started;
  try {
    if (!flush_each) started.emplace(staging);
  } catch (const std::system_error&) {
    // No thread to spare: the final flush writes it all.
  }
  VolumeWriteback* writeback = started ? &*started : nullptr;
  Result<zip::Archive> archive = zip::Archive::open(source);
  if (!archive) return archive.error();

  std::vector<Step> steps;
  steps.reserve(archive->size());
  for (std::size_t i = 0; i < archive->size(); ++i) {
    steps.push_back(plan_entry(archive->record(i)));
    if (steps.back().kind == Step::Kind::too_deep) return too_deep(archive->record(i));
  }

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>({cores, EXTRACT_WORKERS_MAX, steps.size()}));
  if (workers > 1 && independent(steps)) {
    const Status parallel = extract_in_parallel(*archive, staging, steps, workers, flush_each, writeback);
    // Entries written side by side take space that extraction in order
    // would not have used yet, so an earlier entry may run out of it where
    // in order it fails otherwise (or not at all). The outcome must be the
    // order's: once more, in order, in the emptied staging directory.
    if (parallel || !platform::is_out_of_space_error(parallel.error())) return parallel;
    if (!staging.remove_contents()) return parallel;
  }

  // Directories held by the parallel pass are gone with the emptied
  // contents: this pass opens its own.
  Worker worker{StagedDirectories(staging, held_directories_max(platform::descriptor_limit(), 1)), flush_each,
                writeback};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (Status s = run_step(*archive, worker, i, steps[i]); !s) return s;
  }
  return {};
}

// Every staged file is durable once this succeeds, before any is renamed
// into place: flushed one by one by the workers, or, where one syncfs of
// the volume does it (flush_rules::volume_flush_covers_files), with that.
Status extract_all(zip::ByteSource& source, const platform::Directory& staging) {
  const bool at_once = staging.flushes_volume_at_once();
  if (Status s = extract_entries(source, staging, !at_once); !s || !at_once) return s;
  if (Status s = staging.flush_volume(); !s) {
    return make_error("Failed to write '" + staging.path() + "': " + s.error().message);
  }
  return {};
}

}  // namespace

std::string staging_directory_path(const std::string& temp_directory, std::uint32_t process_id) {
  return join_path(temp_directory, "quarry-update-stage-" + std::to_string(process_id));
}

StageOutcome stage_archive(zip::ByteSource& archive, const std::string& staging_directory) {
  StageOutcome outcome;
  // Whatever stands at the name goes first, never followed: a leftover tree
  // is removed, a link planted there is removed as a link. What cannot be
  // removed makes the creation below fail.
  (void)platform::remove_tree(staging_directory);
  if (Status s = platform::create_directories(parent_path(staging_directory)); !s) {
    outcome.status = s;
    return outcome;
  }
  // Made anew, exclusively and private, and held open: should anything else
  // appear at the name in between, the creation fails and nothing is
  // extracted into what we did not make; every entry is then made relative
  // to the directory we hold.
  Result<platform::Directory> staging = platform::Directory::create_private(staging_directory);
  if (!staging) {
    outcome.status = staging.error();
    return outcome;
  }
  outcome.staging = std::move(*staging);
  outcome.status = extract_all(archive, outcome.staging);
  return outcome;
}

StageOutcome stage_archive(zip::ByteSource& archive, const platform::Directory& parent, const std::string& name) {
  StageOutcome outcome;
  // Made anew and exclusively in the held directory (anything at the name
  // fails it), with that directory's protection, and held from then on.
  Result<platform::Directory> staging = parent.create_directory(name);
  if (!staging) {
    outcome.status =
        make_error("Failed to create '" + join_path(parent.path(), name) + "': " + staging.error().message);
    return outcome;
  }
  outcome.staging = std::move(*staging);
  outcome.status = extract_all(archive, outcome.staging);
  return outcome;
}

std::optional<ExtractedSize> extracted_size(zip::ByteSource& source) {
  const std::uint64_t archive_size = source.size();
  Result<zip::Archive> archive = zip::Archive::open(source);
  if (!archive) return std::nullopt;
  std::uint64_t total = 0;
  std::set<std::string> paths;  // each file and directory once
  std::set<std::string> directories;
  for (std::size_t i = 0; i < archive->size(); ++i) {
    const zip::EntryRecord& record = archive->record(i);
    const Step step = plan_entry(record);
    if (step.kind != Step::Kind::open_only) {
      bool directory = step.kind == Step::Kind::directory;
      for (std::string path = step.path; !path.empty();) {
        const std::string key = platform::path_identity(path);
        const bool added = paths.insert(key).second;
        if (directory) directories.insert(key);
        if (!added && !directory) break;
        const std::string up = parent_path(path);
        if (up == path) break;
        path = up;
        directory = true;
      }
    }
    switch (step.kind) {
      case Step::Kind::file: {
        // No more than the entry's data can give (stored: itself; deflated:
        // at most 1032 times itself), and that data inside the file: a
        // damaged size is left to extraction to report.
        const std::uint64_t data = std::min(record.compressed_size, archive_size);
        const std::uint64_t most = record.method == 0 ? data : data * kDeflateRatioMax;
        const std::uint64_t size = std::min(record.uncompressed_size, most);
        total += (size + kBlock - 1) / kBlock * kBlock;
        break;
      }
      case Step::Kind::directory:
        total += kBlock;
        break;
      case Step::Kind::open_only:
      case Step::Kind::too_deep:
        break;
    }
  }
  return ExtractedSize{total, paths.size(), directories.size()};
}

Result<platform::Directory> pick_install_source(const platform::Directory& staging) {
  Result<std::vector<platform::DirectoryEntry>> children = staging.list();
  if (!children) return children.error();
  // Extraction makes no links, so the only child is taken as it is listed.
  if (children->size() == 1 && children->front().kind == platform::FileKind::directory) {
    Result<platform::Directory> only = staging.open_directory(children->front().name);
    if (only || !platform::is_link_refused_error(only.error())) return only;
  }
  return staging.open_directory("");
}

}  // namespace quarry::updater
