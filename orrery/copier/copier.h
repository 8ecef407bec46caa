// Copying: `CopyJob` copies sources to one or more destination folders in one reading of every
// source, verifies the copies and records everything; `CopyEngine` is the one place where jobs
// are checked, started, tracked and cancelled, and knows the card offload folder layout.
//
// Threads: the engine's public operations may be called from any thread. Each job runs on a
// thread of its own named by the job id, and while copying it uses one writer thread per
// destination (fed from a small bounded ring of chunks, fan_out.h), a thread that makes each
// batch of copies durable and names them, and (when copies are verified) one reader thread per
// destination that reads back the batches already named while later ones are copied. A job's record
// is changed only by its thread, under the job's lock; others read copies (`record`). The engine's
// `active` map is guarded by the engine's lock, which is never held while the agent or a job is
// called.
//
// Files: a job opens, reads, writes, flushes, links and renames through the engine's table of
// file operations (`CopyEngine::files`), which tests wrap to inject faults.
//
// Safety: sources are only read; nothing existing at a destination is ever replaced or changed;
// data goes to temporary names created exclusively and gets its final name only once complete
// and flushed; the only files ever removed are the job's own unfinished temporary files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orrery/components/components.h"
#include "orrery/db/records.h"
#include "orrery/platform/file_ops.h"
#include "orrery/util/hash.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {
namespace copier {
class DestTree;
class DirCache;
}  // namespace copier

class DB;
class Settings;
class CopyEngine;

// One file to copy: the source file, its path below each destination folder, its size and
// modification time (seconds since the epoch).
struct PlanItem {
  std::string src;
  std::string rel;
  std::int64_t size = 0;
  double mtime = 0;
};

// A new, empty digest state (XXH3-128; xxHash is a build requirement, so the BLAKE2b fallback
// of builds without it never applies).
std::unique_ptr<Xxh128> _hasher();

// Reads of this open file bypass the cache: F_NOCACHE on macOS; on Linux the file's clean cached
// pages are dropped now, so the next read comes from the device. Failures are ignored.
void _nocache(int fd);

// The digest of a file (XXH3-128, 32 lower-case hex digits), read in `chunk`-byte reads with
// caching off. Throws std::system_error naming the path.
std::string hash_file(const std::string& path, std::size_t chunk);

// A regular file (links followed) of this size whose modification time differs from `mtime` by
// less than 2 seconds; false on any failure to look.
bool same_file(const std::string& path, std::int64_t size, double mtime);

// The copy already present for `path`: the path itself, else the first of "name (2).ext",
// "name (3).ext", ... that is the same file, searched up to the first number not taken.
std::optional<std::string> existing_copy(const std::string& path, std::int64_t size, double mtime);

// `path` when nothing (not even a dangling link) is there, else the first free "name (n).ext".
std::string free_name(const std::string& path);
// "name (n).ext" for `path`: the names free_name and existing_copy try after `path` itself.
std::string numbered_name(const std::string& path, std::int64_t n);

// The same three within the open folder `dir`, for a name (no "/") in it; a link is never
// followed: a link under the name is somebody's file, never the copy, and its name is taken.
bool same_file_at(int dir, const std::string& name, std::int64_t size, double mtime);
std::optional<std::string> existing_copy_at(int dir, const std::string& name, std::int64_t size,
                                            double mtime);
std::string free_name_at(int dir, const std::string& name);

// The folders named, resolved, each once, in their first order.
std::vector<std::string> unique_folders(const std::vector<std::string>& dirs);

// (root, extension) of a path, the extension being the last "." of the final name and what
// follows it, unless only dots come before that "." (".profile" has none).
std::pair<std::string, std::string> split_ext(const std::string& path);

// Gives the temporary file `tmp` the name `final_path` without ever replacing anything: a hard
// link, else (a file system without hard links) an exclusive rename, else a rename right after
// checking that the name is free. Links and renames go through `files`. Throws
// std::system_error (EEXIST naming `final_path` when the name is taken).
void _link_or_rename(const std::string& tmp, const std::string& final_path,
                     FileOps& files = system_file_ops());
// The same for names in the open folder `dir`; `where` is the folder's path, for failures.
void link_or_rename_at(FileOps& files, int dir, const std::string& tmp,
                       const std::string& final_name, const std::string& where);

// One copy job. Built by the engine (or directly, for a run on the caller's thread); `run` is the
// body of the job's thread and never throws.
class CopyJob {
 public:
  using Snapshot = AgentServices::Snapshot;

  // Resolves the paths and finds their drives in `snapshot` (the agent's, taken now when not
  // given). Creates nothing on disk and writes nothing to the database.
  CopyJob(CopyEngine& e, const std::vector<std::string>& sources,
          const std::vector<std::string>& dest_dirs, std::string title, std::string mode = "copy",
          bool contents_only = false, std::optional<Snapshot> snapshot = std::nullopt);
  ~CopyJob();
  CopyJob(const CopyJob&) = delete;
  CopyJob& operator=(const CopyJob&) = delete;

  // Saves a copy of the record when forced or more than a second after the last save.
  void save(bool force) EXCLUDES(mu_);
  std::vector<PlanItem> plan();
  // The whole job: every outcome ends in the record, an event and the finishing steps.
  void run() EXCLUDES(mu_);
  // Removes this job's unfinished temporary files (job thread).
  void _cleanup_tmp();

  // A copy of the record, taken under the job's lock (any thread).
  JobRecord record() const EXCLUDES(mu_);

  // The temporary name of a final path: "." + name + "." + id + ".dbpart" in the same folder.
  std::string tmp_path(const std::string& final_path) const;

  CopyEngine& e;
  const std::string id;
  const std::vector<std::string> sources;    // resolved
  const std::vector<std::string> dest_dirs;  // resolved
  const bool contents_only;
  std::atomic<bool> cancel{false};
  std::shared_ptr<DriveRecord> src_drive;                 // null without sources
  std::vector<std::shared_ptr<DriveRecord>> dest_drives;  // one per destination folder

  // Used by the job thread alone.
  std::set<std::string> _tmps;
  std::vector<std::pair<std::string, std::string>> renamed;  // (wanted, used)
  std::vector<CopiedFile> _copied;  // written since the last save, recorded with the next

 private:
  // What a run carries from step to step (job.cpp).
  struct Pass;
  struct InFlight;  // a batch committing on its own thread
  // The steps of a run, in order; each throws to end the job (Cancelled, or any failure).
  void run_steps();
  void prepare(Pass& p);                   // plan, totals, destination folders, free space
  void copy_item(Pass& p, std::size_t i);  // one plan item to every destination
  // The item's copies through the ring, under temporary names, then their final names.
  void write_copies(Pass& p, const PlanItem& it, const std::vector<std::string>& wanted,
                    const std::vector<std::size_t>& todo, const std::vector<int>& dirs);
  // Hands the open batch to a thread of its own that makes it durable, names it and makes its
  // folders durable, after waiting for the batch before it.
  void commit_batch(Pass& p);
  // That thread's work, with the committing thread's own folders.
  void write_batch(std::vector<copier::DirCache>& dirs, InFlight& in);
  // Waits for the committing batch, takes in what it named and queues its rows; rethrows its
  // failure.
  void wait_commit(Pass& p);
  // The item's copy_items rows and its catalogue entries on the destination drives.
  void record_item(Pass& p, const PlanItem& it, const std::vector<std::string>& dests);
  void make_durable(Pass& p);     // the last batch, then the rows committed
  void verify(Pass& p);           // every copy read back from the device
  void write_histories(Pass& p);  // a hash list generation in each destination (write_mhl)
  void finish(Pass& p);           // "done", thumbnails, the event
  void check_dests(const Pass& p) const;

  template <class F>
  void update(F&& edit) EXCLUDES(mu_) {
    MutexLock g(mu_);
    edit(job_);
  }

  // Each destination folder, held open from the job's preparation on (job thread; read by the
  // verification threads).
  std::vector<std::unique_ptr<copier::DestTree>> trees_;

  mutable Mutex mu_;
  JobRecord job_ GUARDED_BY(mu_);  // written by the job thread only
  double _last_save = 0;  // steady seconds; the engine's first save happens before the thread
};

// The copy engine: one per agent.
class CopyEngine : public CopyComponent {
 public:
  CopyEngine(DB& db, std::shared_ptr<Settings> cfg, AgentServices& ctx);
  // Tells running jobs to stop and waits for their threads.
  ~CopyEngine() override;
  CopyEngine(const CopyEngine&) = delete;
  CopyEngine& operator=(const CopyEngine&) = delete;

  // Checks the request, registers and starts a job; returns its id. Throws UserError with the
  // message for the user when the request is refused.
  std::string start(const std::vector<std::string>& sources,
                    const std::vector<std::string>& dest_dirs,
                    const std::optional<std::string>& title = std::nullopt,
                    const std::string& mode = "copy", bool contents_only = false) override;
  // True when a running job with that id was told to stop.
  bool cancel(const std::string& job_id) override;

  // "YYYY-MM Month" of a date "YYYY-MM-DD"; throws UserError for a date naming no month.
  static std::string month_folder(const std::string& date);
  // {mount}/{root}/{month}/{couple}/{card type}
  std::string offload_target(const std::string& mount, const std::string& date,
                             const std::string& couple, const std::string& card_type) override;
  // The next free card number for that couple and type on these drives, running jobs included.
  std::int64_t next_card_number(const std::vector<std::string>& mounts, const std::string& date,
                                const std::string& couple, const std::string& card_type) override;
  // Checks the offload request and starts the job into "Card {n}" on every drive.
  std::string start_offload(const std::string& card, const std::vector<std::string>& mounts,
                            const std::string& date, const std::string& couple,
                            const std::string& card_type) override;
  // A name usable as one folder name.
  static std::string safe_name(const std::string& text);

  // Most destination folders one job writes at once (one writer thread and ring share each).
  static constexpr std::size_t MAX_DESTINATIONS = 8;

  // Gives the temporary file `tmp` of the open folder `dir` the free name nearest `want`, never
  // replacing anything: the names of a folder are given out one at a time across every job, and
  // a name taken meanwhile by someone else moves the copy on to the next number. Answers the
  // name given. `where` is the folder's path, for failures.
  std::string give_name(FileOps& files, int dir, const std::string& tmp, const std::string& want,
                        const std::string& where) EXCLUDES(names_mu_);

  bool busy() override;
  std::vector<Json> active_records() override;
  // The running jobs, in the order they were started.
  std::vector<std::shared_ptr<CopyJob>> active_jobs() EXCLUDES(mu_);

  DB& db;
  std::shared_ptr<Settings> cfg;
  AgentServices& ctx;

  // The file operations of every job: the system's, or a test's double wrapping them. Set it
  // before any job starts; it must outlive the jobs.
  FileOps* files = &system_file_ops();

  // Called on a job's thread after each read of a file (at most a chunk, 1 MiB on Linux) has
  // been handed to the writers, with the file's relative path and the bytes of it read so far.
  // For tests and instrumentation; set it before any job starts.
  std::function<void(CopyJob&, const std::string& rel, std::int64_t file_bytes)> chunk_hook;

  // Most files a job gathers before making them durable together; 0 leaves it to the system.
  // Tests make it small so that batches commit while the next ones are copied. Set it before
  // any job starts.
  std::size_t batch_files = 0;

 private:
  friend class CopyJob;
  // The refusals of `start`, then the job, registered in `active_`; mu_ is held.
  std::shared_ptr<CopyJob> create_locked(const std::vector<std::string>& sources,
                                         const std::vector<std::string>& dest_dirs,
                                         const std::optional<std::string>& title,
                                         const std::string& mode, bool contents_only,
                                         const CopyJob::Snapshot& snapshot) REQUIRES(mu_);
  std::int64_t next_card_number_locked(const std::vector<std::string>& mounts,
                                       const std::string& date, const std::string& couple,
                                       const std::string& card_type) REQUIRES(mu_);
  // Saves the queued record and starts the job's thread.
  void launch(const std::shared_ptr<CopyJob>& job) EXCLUDES(mu_);
  // The job's last finishing step.
  void remove_active(const std::string& job_id) EXCLUDES(mu_);

  Mutex mu_;
  std::vector<std::pair<std::string, std::shared_ptr<CopyJob>>> active_ GUARDED_BY(mu_);
  // Held while one final name is chosen and given, by any job. File systems without hard links
  // or an exclusive rename (exFAT, FAT, network shares) cannot refuse a taken name themselves.
  Mutex names_mu_;
  // Job threads; those whose job has left `active_` are joined by the next launch.
  std::vector<std::pair<std::string, std::thread>> threads_ GUARDED_BY(mu_);
};

}  // namespace orrery
