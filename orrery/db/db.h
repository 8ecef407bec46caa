// The local catalogue: one SQLite file, one connection, one DB object shared by every thread.
// Every SQL text of the program lives in this module; the rest of the program calls the named
// operations below. Safe for concurrent use from any thread.
//
// Writes happen in write units. `auto tx = db.write();` waits for the writer's turn (one unit at
// a time, granted in the order asked), begins a transaction, and when `tx` goes out of scope
// commits it; when an exception leaves the scope it rolls back everything the unit wrote. So a
// unit lands whole or not at all, and no thread ever commits or undoes another thread's writes.
// Every write operation below is a unit of its own. Called by a thread that already holds a
// unit, it joins that unit instead (units never nest): its writes commit or roll back with the
// outer unit. An exception that leaves a joined unit spoils the outer one, which then rolls back
// at its end even if the exception was caught in between, and says so by throwing.
//
// While holding a unit, do not call into other components, wait for another thread or run a
// tool: the unit is the writers' lock. Bulk writers hold one over a batch of writes (a commit
// costs a flush to disk) and call `checkpoint` whenever `others_waiting` says another writer
// waits; such a batch is all-or-nothing only up to its last checkpoint.
//
// Reads (the `const` operations) take no unit and never wait for one. On a thread that holds no
// unit they run on a read connection of their own (WAL: they see what was committed when they
// began, and neither wait for the writers' statements nor hold them up); on the thread holding
// the unit they run on the writers' connection and see the unit's own writes.
//
// `search` is answered from an index in memory (search_index.h) once `build_search_index` has
// run: the blocks of rows that may match, the newest first, each checked by the catalogue's own
// query. Every row a unit writes is in the index before the unit commits, so a search never
// misses a committed file; rows deleted or rolled back stay in it, weeded out by that check.
//
// Lock order: the writer's turn, then the connection lock, then the search index's lock, then
// the clock lock. Callbacks handed to a read (`each_known_file`, `each_file`) run under the
// connection lock on the thread holding the unit and must not call the catalogue there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orrery/db/connection.h"
#include "orrery/db/records.h"
#include "orrery/db/search_index.h"
#include "orrery/util/json.h"
#include "orrery/util/thread_annotations.h"

namespace orrery {

class DB;

// path → (size, mtime) of a drive's present files.
using KnownMap = std::unordered_map<std::string, std::pair<std::int64_t, std::optional<double>>>;

// A row of `drives` as stored; null columns are empty.
struct DriveRow {
  std::string id;
  std::optional<std::string> volume_uuid, volume_name, label, kind, location, notes, filesystem;
  std::optional<std::int64_t> total_bytes, free_bytes, file_count, used_bytes, mounted;
  std::optional<std::string> mount_point, first_seen, last_seen, last_indexed;
};

// An external drive's row with the number of its file rows, present or gone.
struct DriveTally {
  DriveRow drive;
  std::int64_t file_rows = 0;
};

// A present file directly inside a folder (its size and time as stored, null ones empty).
struct FolderFile {
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<double> mtime;
};

// A present file picked for previews.
struct MediaFile {
  std::string path, name;
  std::optional<std::int64_t> size;
};

// A row of copy_items: one file a copy job wrote, or found already there, at one destination.
struct CopyItemRow {
  std::optional<std::string> job_id, src, dest;
  std::optional<std::int64_t> size;
  std::optional<std::string> checksum, status, error;
  std::optional<double> mtime;  // the source's, when copied
};

// A verified copy of a file of a source drive: its path below that drive, its size and time when
// copied, and the drive holding the copy.
struct VerifiedCopy {
  std::string src_rel;
  std::int64_t size = 0;
  double mtime = 0;
  std::string drive_id;
};

// The present files of one drive's folder view, per sub-folder name, on another drive.
struct SubfolderTally {
  std::string drive_id, name;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Present files recorded as gone at once, and their bytes.
struct GoneTally {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// An outbox item as stored (its payload in the compact ASCII form it was queued in).
struct OutboxItem {
  std::int64_t id = 0;
  std::string tbl, key, payload;
};

// A folder whose listing the cloud holds in `parts` rows once a push of it went through, with
// the tally of the files sent (count, bytes, newest whole second) to tell whether it changed on
// the way.
struct SentFolder {
  std::string drive_id, folder;
  std::int64_t parts = 0;
  std::int64_t files = 0, bytes = 0, newest = 0;
};

// A copy a job recorded on a drive, for reading it back: the row's destination as the job
// wrote it (an absolute path of that day), the destination folder it lies in, and the digest.
struct RecordedCopy {
  std::string job_id, title, copied_at;  // copied_at: the job's start
  std::string dest, dest_root;
  std::int64_t size = 0;
  std::string checksum;
};

// A drive's last complete read-back of its copies.
struct DriveCheck {
  std::string verified_at;
  std::int64_t copies = 0, changed = 0, missing = 0, unreadable = 0;
};

// A folder none of whose present files has a copy on another drive.
struct AtRiskFolder {
  std::string drive_id, drive_name, folder;
  std::int64_t files = 0, bytes = 0;
  bool connected = false;
  std::optional<std::string> location;
};

// The writers' lock: one holder at a time, granted in the order asked, so that a bulk writer that
// lets go and asks again comes after the writers already waiting.
class CAPABILITY("writer turn") WriterTurn {
 public:
  void acquire() ACQUIRE();
  void release() RELEASE();
  // True when the calling thread holds the turn.
  bool held_here() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  bool others_waiting() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // For the analysis, where the turn is held through a unit it cannot follow.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  Mutex mu_;
  CondVar turn_cv_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;     // the ticket the next asker gets
  std::uint64_t serving_ GUARDED_BY(mu_) = 0;  // the ticket whose turn it is
  std::atomic<int> waiting_{0};                // askers not yet served
  std::atomic<std::thread::id> owner_{};       // set by the holder, read by anyone
};

// One write unit (see the contract at the top). Made by DB::write; movable, not copyable, and
// ended on the thread that opened it.
class WriteUnit {
 public:
  WriteUnit(WriteUnit&& other) noexcept;
  WriteUnit& operator=(WriteUnit&&) = delete;
  WriteUnit(const WriteUnit&) = delete;
  WriteUnit& operator=(const WriteUnit&) = delete;
  // Commits, or rolls back when an exception is leaving the scope. Throws when the commit fails
  // (after rolling back) or when a joined unit spoiled this one: end a unit held in a container
  // with `commit` rather than by destroying it.
  ~WriteUnit() noexcept(false);

  // Ends the unit now: commits and lets the next writer in. A joined unit only stops taking part;
  // its writes stay with the outer unit.
  void commit();
  // Commits what the unit wrote so far and goes on, after any writers that were waiting had
  // their turn. Nothing for a joined unit.
  void checkpoint();
  // True when another thread waits for the writer's turn.
  bool others_waiting() const;

 private:
  friend class DB;
  explicit WriteUnit(DB& db);

  DB* db_;      // null once ended
  bool outer_;  // false: joined a unit this thread already held
  int exceptions_;
};

class DB {
 public:
  // Opens the database file, sets WAL and creates every missing table and index.
  explicit DB(const std::string& path);
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // A write unit: waits for the writer's turn and begins a transaction, or joins the unit this
  // thread already holds.
  [[nodiscard]] WriteUnit write();

  // The clock for every timestamp the DB writes (now_iso by default). Tests set it first.
  void set_clock(std::function<std::string()> clock);
  std::string now() const;

  // The one-time changes for databases of earlier releases; idempotent. Run first at start-up.
  void upgrade();

  // ---- For tests and tools only: production code calls the named operations below.
  // Any SQL; `x` runs as a write unit of its own (or in the caller's).
  std::vector<Row> q(std::string_view sql, const Args& args = {}) const;
  std::optional<Row> one(std::string_view sql, const Args& args = {}) const;
  ExecResult x(std::string_view sql, const Args& args = {});
  // True while a write unit is open.
  bool in_transaction() const;

  // ---- Outbox and cloud

  // Queues an outbox item, replacing (and moving behind the rest) any item with the same kind
  // and key. The payload is cleaned to valid UTF-8 and written in the compact ASCII form.
  void enqueue(std::string_view tbl, std::string_view key, const Json& payload);
  // Outbox items plus changed folders: what still waits for the cloud.
  std::int64_t cloud_pending() const;
  // Sends everything again: every present file's folder is marked changed, the cloud's part
  // counts are forgotten, and every drive but the cards is queued with `machine_id`.
  void mark_everything_dirty(const std::string& machine_id);
  // Queues a thumbnail for upload (once).
  void queue_thumb_upload(std::string_view key);

  // ---- Upload batching (the cloud sync's reads and records)

  // Up to `limit` outbox items of one kind, lowest id first.
  std::vector<OutboxItem> outbox_items(std::string_view tbl, std::int64_t limit) const;
  // The outbox item with the lowest id, of any kind.
  std::optional<OutboxItem> first_outbox_item() const;
  // Up to `limit` changed folders (drive id, folder), in the table's stored order.
  std::vector<std::pair<std::string, std::string>> dirty_folders(std::int64_t limit) const;
  // The rows the cloud holds for a folder; 0 when it holds none.
  std::int64_t cloud_parts(std::string_view drive_id, std::string_view folder) const;
  // After a push went through, in one unit: its outbox items are deleted, and each folder it
  // completed has its part count recorded (forgotten at 0 parts) and loses its changed mark,
  // unless its present files no longer tally with what was sent (it changed on the way).
  void finish_push(const std::vector<std::int64_t>& outbox_ids,
                   const std::vector<SentFolder>& completed);
  // Sets an outbox item aside in cloud_stuck (made when missing) and drops it from the outbox.
  void set_aside_outbox(const OutboxItem& item, std::string_view reason);
  // Sets a changed folder aside in cloud_stuck and clears its changed mark.
  void set_aside_folder(std::string_view drive_id, std::string_view folder, std::string_view info,
                        std::string_view reason);
  // Puts every set-aside item back: folders marked changed again, outbox items queued again
  // behind the rest. Returns how many came back.
  std::int64_t retry_stuck();
  // Up to `limit` thumbnails waiting for upload (key, tries), in stored order.
  std::vector<std::pair<std::string, std::int64_t>> thumb_uploads(std::int64_t limit) const;
  void drop_thumb_upload(std::string_view key);
  // One more failed upload: dropped after the fifth, else its tries counted.
  void thumb_upload_failed(std::string_view key);

  // ---- Drives

  std::optional<DriveRow> drive(std::string_view id) const;
  // The id of the oldest drive row with this volume UUID.
  std::optional<std::string> drive_id_for_uuid(std::string_view uuid) const;
  // Drives other than the internal disk that a disk image mounted at `mount` may have made: the
  // same volume UUID, or no UUID and the same mount point.
  std::vector<std::string> image_drive_ids(std::string_view uuid, std::string_view mount) const;
  // The external drives in the order they were first stored, with their file row counts.
  std::vector<DriveTally> external_drives() const;
  // Every drive row but the cards, all columns: connected first, then by label (the volume name
  // when there is none), in byte order.
  std::vector<Row> drives_list() const;

  // Stores the drive's row (first_seen = now for a new row; label, location, notes and the
  // totals stay) and queues it without a machine id.
  void upsert_drive(const DriveRecord& drive);
  // Queues the drive's payload; nothing for a card or an unknown id.
  void push_drive(std::string_view drive_id,
                  const std::optional<std::string>& machine_id = std::nullopt);
  // Recounts file_count and used_bytes from the present files; queues nothing.
  void refresh_drive_totals(std::string_view drive_id);
  // At start-up: no drive is mounted yet, and cards (kept only while inserted) are dropped.
  void reset_mounts();
  // The drive's row alone (a card taken out).
  void delete_drive(std::string_view drive_id);
  // mounted = 0, last_seen = now.
  void mark_ejected(std::string_view drive_id);
  // last_indexed = now.
  void mark_indexed(std::string_view drive_id);
  // The user's name, place and notes for the drive; queued for the cloud when the row exists.
  void set_drive_info(std::string_view drive_id, const std::optional<std::string>& label,
                      const std::optional<std::string>& location,
                      const std::optional<std::string>& notes);
  // The same values as the cloud holds them (stored as given), not queued back.
  void store_drive_info(const Value& drive_id, const Value& label, const Value& location,
                        const Value& notes);
  // Forgets a drive the user removed: its files, changed folders, part counts, deletion records,
  // row and queued items, and queues its removal ({"id", "forget": true}). Returns the number of
  // file rows it had.
  std::int64_t forget_drive(std::string_view drive_id);
  // Drops a duplicate entry: the row and its queued items; queues its removal ({"id"}).
  void drop_duplicate_drive(std::string_view drive_id);

  // ---- Files

  // The drive's present files, read with one query.
  KnownMap known_files(std::string_view drive_id) const;
  // The same rows handed to `fn` one at a time (path, size, mtime or null), in the query's
  // order: for callers that keep a million paths in a structure of their own.
  void each_known_file(std::string_view drive_id,
                       const std::function<void(std::string_view path, std::int64_t size,
                                                std::optional<double> mtime)>& fn) const;
  // Every file row of every drive, present or gone.
  void each_file(const std::function<void(std::string_view drive_id, std::string_view path,
                                          std::string_view name)>& fn) const;
  // each_known_file for the present files below `prefix` ("" for all, else a folder path ending
  // in "/"), compared byte for byte.
  void each_present_below(std::string_view drive_id, std::string_view prefix,
                          const std::function<void(std::string_view path, std::int64_t size,
                                                   std::optional<double> mtime)>& fn) const;
  // For every drive but `drive_id`: the present files below `prefix` (as above) that lie inside
  // a sub-folder of it, counted and summed per sub-folder name. One grouped query.
  std::vector<SubfolderTally> subfolders_elsewhere(std::string_view drive_id,
                                                   std::string_view prefix) const;
  // True when the drive has any file row, present or gone.
  bool has_files(std::string_view drive_id) const;
  // The size of a present file (0 when stored without one); empty when there is none.
  std::optional<std::int64_t> present_size(std::string_view drive_id, std::string_view path) const;
  // True when a present file lies below `prefix` (a folder path ending in "/"), compared byte
  // for byte.
  bool has_present_below(std::string_view drive_id, std::string_view prefix) const;
  // The present files directly inside `folder` ("" for the root, where rows without a folder
  // count too), by name.
  std::vector<FolderFile> folder_files(std::string_view drive_id, std::string_view folder) const;
  // Up to `limit` present files with one of the extensions (lower-case), newest first.
  std::vector<MediaFile> newest_files(std::string_view drive_id,
                                      const std::vector<std::string>& extensions,
                                      std::int64_t limit) const;

  // Records a file as present and marks its folder changed for the cloud.
  void put_file(std::string_view drive_id, std::string_view path, std::int64_t size,
                std::optional<double> mtime);
  // Records a present file as gone; false (and nothing changed) when there is no present row.
  bool remove_file(std::string_view drive_id, std::string_view path);
  // Records as gone every present file whose path starts with `prefix` (a folder path ending in
  // "/"), compared byte for byte, or with letters A-Z compared without case for a drive whose
  // file system folds case (`fold_case`; "%" and "_" match only themselves either way).
  GoneTally remove_present_below(std::string_view drive_id, std::string_view prefix,
                                 bool fold_case = false);
  // Marks a folder changed for the cloud (one row per folder).
  void mark_dirty(std::string_view drive_id, std::string_view folder);
  // Deletes these rows outright (drive id, path) and marks their folders changed.
  void purge_files(const std::vector<std::pair<std::string, std::string>>& rows);
  // Writes a page of the cloud's listings into the catalogue: rows already there stay, and each
  // folder's part count only grows.
  void seed_files(std::string_view drive_id, const std::vector<SeedFolder>& folders);

  // ---- Events and jobs

  // Adds an activity-feed entry and queues it; returns its row id.
  std::int64_t event(std::string_view kind, std::string_view message,
                     const std::optional<std::string>& drive_id = std::nullopt,
                     std::optional<std::int64_t> bytes = std::nullopt,
                     std::optional<std::int64_t> count = std::nullopt,
                     const std::optional<std::string>& machine_name = std::nullopt);

  // The newest `limit` events by id, newest first, all columns (a negative limit: all).
  std::vector<Row> events(int limit = 200) const;

  // The newest `limit` jobs by started_at, newest first.
  std::vector<JobRecord> jobs(int limit = 100) const;
  // Jobs a restart cut short: "copying", "verifying" or "queued".
  std::vector<JobRecord> unfinished_jobs() const;
  // A job's copy_items rows in the order they were written.
  std::vector<CopyItemRow> copy_items(std::string_view job_id) const;

  // Sets job.updated_at to now, stores the row and queues it.
  void save_job(JobRecord& job, const std::optional<std::string>& machine_id = std::nullopt,
                const std::optional<std::string>& machine_name = std::nullopt);
  // The copy_items rows of files a job wrote or found, and each destination on a catalogued drive
  // as a present file.
  void add_copied(std::string_view job_id, const std::vector<CopiedFile>& files);
  // Every copy_items row of the job becomes "verified".
  void verify_copy_items(std::string_view job_id);

  // ---- Safety and hash lists (safety.cpp)

  // The copies of files of `drive_id` made by finished, verified jobs, verified with a digest,
  // whose destination file the catalogue still holds, present, with the size copied.
  std::vector<VerifiedCopy> verified_copies_from(std::string_view drive_id) const;
  // The digests the verification pass computed, (source, digest), written into the job's rows
  // that had none (copies that were already there).
  void record_verified_digests(std::string_view job_id,
                               const std::vector<std::pair<std::string, std::string>>& digests);
  std::optional<JobRecord> job(std::string_view job_id) const;

  // ---- Deletion records

  // The columns of a deletion record, in payload order (the table also has `id`).
  static constexpr std::array<const char*, 13> DEL_COLS = {
      "at",  "drive_id",   "folder",   "name",         "item",       "files",      "bytes",
      "how", "trash_path", "moved_to", "machine_name", "emptied_at", "restored_at"};

  // The newest `limit` records by id, each with `drive_label` (null when the drive is gone).
  std::vector<Row> deletions(int limit = 300) const;

  // Stores a deletion record (keys of DEL_COLS; a given null stays null) and queues it.
  std::int64_t add_deletion(const Json& record);
  // Queues the record's current state again; nothing for an unknown id.
  void push_deletion(std::int64_t id);
  // The newest record of something put in the drive's Trash and not yet back, found by its
  // place in the Trash or its name, is marked restored now and queued; returns its id.
  std::optional<std::int64_t> mark_restored(std::string_view drive_id, std::string_view trash_path,
                                            std::string_view name);
  // The records of things in the drive's Trash at these places, not restored, are marked
  // emptied now and queued.
  void mark_emptied(std::string_view drive_id, const std::vector<std::string>& trash_paths);

  // ---- Catalogue queries

  // Present files whose name or path is LIKE %text%, newest mtime first, with their drive and
  // `copies` (drives holding a present file of the same name and size anywhere).
  std::vector<Row> search(std::string_view text, int limit = 300) const;
  // Builds the search's index from the catalogue, in batches between the writers' units; until it
  // is done, `search` scans the table. Run once, at start-up, from a thread holding no unit.
  void build_search_index();
  // The index's size in memory in bytes, and whether searches use it.
  std::size_t search_index_bytes() const;
  bool search_index_ready() const;
  // name → number of drives holding a present file of that name and size in this exact folder,
  // for each present file directly inside `folder` ("" for the root).
  std::map<std::string, std::int64_t> copies_in_folder(std::string_view drive_id,
                                                       std::string_view folder) const;

  // ---- Reading copies back (scrub.cpp) and files at risk (at_risk.cpp)

  // The checksummed copy_items rows ("copied" or "verified") of every job that had a
  // destination folder on the drive, oldest job first.
  std::vector<RecordedCopy> recorded_copies(std::string_view drive_id) const;
  // True when the drive has a file row at `path`, present or gone.
  bool has_file_row(std::string_view drive_id, std::string_view path) const;
  // Stores the drive's last complete check, replacing the one before.
  void record_check(std::string_view drive_id, const DriveCheck& check);
  std::optional<DriveCheck> last_check(std::string_view drive_id) const;
  // The drive's newest `limit` events of these kinds, newest first, all columns.
  std::vector<Row> drive_events(std::string_view drive_id, const std::vector<std::string>& kinds,
                                int limit) const;
  // Folders (drive, direct folder) of drives other than cards none of whose present files has a
  // copy on another drive, largest first; of one drive when `drive_id` is given.
  std::vector<AtRiskFolder> at_risk(const std::optional<std::string>& drive_id) const;

 private:
  friend class WriteUnit;

  // Takes the turn and begins the transaction (or gives the turn back and throws).
  void begin_unit() ACQUIRE(turn_);
  // Commits, or rolls back (a spoiled unit always); gives the turn back either way. Throws when
  // asked to commit and the unit could not.
  void end_unit(bool commit) RELEASE(turn_);
  // A unit this thread holds, for an operation's own writes.
  WriteUnit own_unit() ASSERT_CAPABILITY(turn_);

  // The operations' statements, run with the locks held.
  void enqueue_locked(std::string_view tbl, std::string_view key, const Json& payload)
      REQUIRES(turn_, conn_mu_);
  void push_drive_locked(std::string_view drive_id, const std::optional<std::string>& machine_id)
      REQUIRES(turn_, conn_mu_);
  void push_deletion_locked(std::int64_t id) REQUIRES(turn_, conn_mu_);
  void mark_dirty_locked(std::string_view drive_id, std::string_view folder)
      REQUIRES(turn_, conn_mu_);
  void put_file_locked(std::string_view drive_id, std::string_view path, std::int64_t size,
                       std::optional<double> mtime) REQUIRES(turn_, conn_mu_);
  bool remove_file_locked(std::string_view drive_id, std::string_view path)
      REQUIRES(turn_, conn_mu_);

  WriterTurn turn_;
  bool spoiled_ GUARDED_BY(turn_) = false;  // a joined unit was left by an exception

  mutable Mutex conn_mu_ ACQUIRED_AFTER(turn_);
  mutable Connection conn_ GUARDED_BY(conn_mu_);

  // The connection a read runs on: the writers' own, under its lock, for the thread holding the
  // turn; else one of the read connections, taken for the read's length.
  class Reader {
   public:
    Connection* operator->() const { return conn_; }
    Connection& operator*() const { return *conn_; }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

   private:
    friend class DB;
    explicit Reader(const DB& db);
    const DB& db_;
    Connection* conn_ = nullptr;
    std::unique_ptr<Connection> leased_;
  };
  Reader reader() const { return Reader(*this); }

  // Called by SQLite for every row a statement of the writers' connection changes.
  static void on_row_change(void* self, int op, const char* database, const char* table,
                            sqlite3_int64 rowid);
  // Brings the index up to date with the rows the open unit touched; on a failure, turns it off.
  void index_touched() REQUIRES(turn_, conn_mu_);
  // put_file's own row, indexed at once from the values in hand rather than read back. Called
  // right after its statement, with the number of rows touched before it.
  void index_put(std::size_t touched_before, std::string_view path, std::string_view name,
                 std::optional<double> mtime) REQUIRES(turn_, conn_mu_);
  // The index can no longer be trusted: searches scan until it is built again.
  void index_failed() REQUIRES(turn_);
  std::vector<Row> scan_search(Connection& conn, std::string_view text, int limit) const;

  mutable Mutex index_mu_ ACQUIRED_AFTER(conn_mu_);
  // Searches flush the block being gathered before they read it, hence mutable.
  mutable db_detail::SearchIndex index_ GUARDED_BY(index_mu_);
  bool index_ready_ GUARDED_BY(index_mu_) = false;
  // Rows with smaller ids are in the index, or go in as the unit that wrote them ends.
  std::int64_t index_below_ GUARDED_BY(turn_) = 0;
  // Rows the open unit inserted (true) or changed in place (false), below index_below_.
  std::vector<std::pair<std::int64_t, bool>> touched_ GUARDED_BY(turn_);

  const std::string path_;
  const bool shared_file_;  // false for an in-memory catalogue: reads use the one connection
  mutable Mutex readers_mu_ ACQUIRED_AFTER(conn_mu_);
  mutable std::vector<std::unique_ptr<Connection>> readers_ GUARDED_BY(readers_mu_);

  mutable Mutex clock_mu_ ACQUIRED_AFTER(index_mu_);
  std::function<std::string()> clock_ GUARDED_BY(clock_mu_);

  // The folder put_file marked last, in which transaction, and the connection's change count
  // after it: while no other write came between, the mark still stands and is not repeated.
  struct {
    std::string drive_id, folder;
    std::uint64_t transaction = 0;
    std::int64_t changes = -1;
  } marked_ GUARDED_BY(turn_);
};

}  // namespace orrery
