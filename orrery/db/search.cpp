// The file search: answered from the index in memory (search_index.h), checked row by row by
// the catalogue's own LIKE; and the index's upkeep as units end.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

using namespace db_detail;

namespace {

constexpr const char* kResultColumns =
    "f.name, f.path, f.size, f.mtime, f.drive_id, "
    "COALESCE(NULLIF(d.label, ''), d.volume_name) AS drive_label, d.kind AS drive_kind, "
    "d.mounted, d.location, "
    "(SELECT COUNT(DISTINCT c.drive_id) FROM files c "
    " WHERE c.name = f.name AND c.size = f.size AND c.present = 1) AS copies ";

// Rows read back for the index: in batches, so that a big unit never holds them all.
constexpr std::size_t kIndexBatch = 4096;

struct IndexedRow {
  std::int64_t rowid;
  bool inserted;
  std::string path, name;
  std::optional<double> mtime;
};

std::optional<double> row_time(const Statement& s, int col) {
  if (s.column_null(col)) return std::nullopt;
  return s.column_double(col);
}

}  // namespace

std::vector<Row> DB::scan_search(Connection& conn, std::string_view text, int limit) const {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern.append("%").append(text).append("%");
  // DESC puts files without a time last. The copy count walks files_name_size.
  static const std::string sql = std::string("SELECT ") + kResultColumns +
                                 "FROM files f JOIN drives d ON d.id = f.drive_id "
                                 "WHERE f.present = 1 AND (f.name LIKE ?1 OR f.path LIKE ?1) "
                                 "ORDER BY f.mtime DESC LIMIT ?2";
  return conn.query(sql, {pattern, limit});
}

std::vector<Row> DB::search(std::string_view text, int limit) const {
  auto conn = reader();
  // The thread holding a unit sees rows the index does not have yet.
  if (limit < 0 || turn_.held_here() || !shared_file_) return scan_search(*conn, text, limit);

  // One snapshot for the whole answer, taken before the index is read: every row it shows went
  // into the index before its unit committed. Rows beyond its highest id it cannot see.
  conn->exec("BEGIN");
  struct EndRead {
    Connection& c;
    ~EndRead() {
      try {
        c.commit();
      } catch (...) {
      }
    }
  } end_read{*conn};
  const auto top = conn->query_one("SELECT max(rowid) AS top FROM files");
  const std::int64_t last_row =
      top && top->at("top").is_number() ? top->at("top").get<std::int64_t>() : -1;

  // The index's lock is held only to copy the candidates out: the writer adds every row under it.
  std::optional<std::vector<SearchIndex::Block>> blocks;
  struct Candidate {
    double newest;
    SearchIndex::Block block;
  };
  std::vector<Candidate> order;
  {
    MutexLock l(index_mu_);
    if (index_ready_) {
      index_.flush();
      blocks = index_.candidates(text, last_row);
    }
    if (blocks) {
      order.reserve(blocks->size());
      for (auto b : *blocks) order.push_back({index_.newest(b), b});
    }
  }
  if (!blocks) return scan_search(*conn, text, limit);

  // Blocks in order of their newest time (ties to the lower block), taken from a heap: a search
  // usually stops after a few of many thousands.
  auto later = [](const Candidate& a, const Candidate& b) {
    return a.newest < b.newest || (a.newest == b.newest && a.block > b.block);
  };
  std::make_heap(order.begin(), order.end(), later);

  // The newest `limit` matches: blocks in order of their newest time, until no block left can
  // hold a file newer than the last one kept. Ties go to the lower row id.
  struct Hit {
    double mtime;
    std::int64_t rowid;
  };
  auto better = [](const Hit& a, const Hit& b) {
    return a.mtime > b.mtime || (a.mtime == b.mtime && a.rowid < b.rowid);
  };
  std::vector<Hit> kept;  // a heap, the worst on top
  const auto cap = static_cast<std::size_t>(limit);
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern.append("%").append(text).append("%");
  Statement& check = conn->cached(
      "SELECT f.rowid, f.mtime FROM files f JOIN drives d ON d.id = f.drive_id "
      "WHERE f.rowid BETWEEN ?1 AND ?2 AND f.present = 1 AND (f.name LIKE ?3 OR f.path LIKE ?3)");
  for (auto end = order.end(); end != order.begin() && cap > 0; --end) {
    std::pop_heap(order.begin(), end, later);
    const Candidate& next = *(end - 1);
    if (kept.size() == cap && !(next.newest > kept.front().mtime)) break;
    ResetOnExit r{check};
    check.bind_int(1, SearchIndex::first_row(next.block));
    check.bind_int(2, SearchIndex::last_row(next.block));
    check.bind_text(3, pattern);
    while (check.step()) {
      Hit h{row_time(check, 1).value_or(SearchIndex::kNone), check.column_int(0)};
      if (kept.size() < cap) {
        kept.push_back(h);
        std::push_heap(kept.begin(), kept.end(), better);
      } else if (better(h, kept.front())) {
        std::pop_heap(kept.begin(), kept.end(), better);
        kept.back() = h;
        std::push_heap(kept.begin(), kept.end(), better);
      }
    }
  }
  std::sort_heap(kept.begin(), kept.end(), better);

  static const std::string sql = std::string("SELECT ") + kResultColumns +
                                 "FROM files f JOIN drives d ON d.id = f.drive_id "
                                 "WHERE f.rowid = ?";
  Statement& one = conn->cached(sql);
  std::vector<Row> out;
  out.reserve(kept.size());
  for (const Hit& h : kept) {
    ResetOnExit r{one};
    one.bind_int(1, h.rowid);
    if (one.step()) out.push_back(one.row());
  }
  return out;
}

// ---- The index's upkeep

void DB::on_row_change(void* self, int op, const char*, const char* table,
                       sqlite3_int64 rowid) NO_THREAD_SAFETY_ANALYSIS {
  // Only the writers' connection calls this, inside a unit. Deletions need nothing: the search
  // checks every row it finds against the table.
  auto* db = static_cast<DB*>(self);
  if (op == SQLITE_DELETE || std::strcmp(table, "files") != 0 || rowid >= db->index_below_) return;
  db->touched_.emplace_back(rowid, op == SQLITE_INSERT);
}

void DB::index_touched() {
  if (touched_.empty()) return;
  try {
    // Row ids in order, each once (an insert then a change in one unit is an insert).
    std::sort(touched_.begin(), touched_.end(), [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second > b.second);
    });
    touched_.erase(std::unique(touched_.begin(), touched_.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   touched_.end());
    Statement& s = conn_.cached(
        "SELECT rowid, path, name, mtime FROM files WHERE rowid BETWEEN ? AND ? ORDER BY rowid");
    std::vector<IndexedRow> rows;
    for (std::size_t at = 0; at < touched_.size();) {
      const std::size_t batch_end = std::min(touched_.size(), at + kIndexBatch);
      rows.clear();
      // Runs of consecutive ids, one range each.
      while (at < batch_end) {
        std::size_t run = at + 1;
        while (run < batch_end && touched_[run].first == touched_[run - 1].first + 1) ++run;
        ResetOnExit r{s};
        s.bind_int(1, touched_[at].first);
        s.bind_int(2, touched_[run - 1].first);
        std::size_t k = at;
        while (s.step()) {
          const std::int64_t id = s.column_int(0);
          while (touched_[k].first < id) ++k;
          rows.push_back({id, touched_[k].second, std::string(s.column_text(1)),
                          std::string(s.column_text(2)), row_time(s, 3)});
        }
        at = run;
      }
      MutexLock l(index_mu_);
      for (const IndexedRow& row : rows) {
        if (row.inserted) {
          if (!index_.add(row.rowid, row.path, row.name, row.mtime))
            throw std::out_of_range("row id beyond the search index");
        } else {
          index_.touch(row.rowid, row.mtime);
        }
      }
      index_.flush();
    }
  } catch (...) {
    // Without these rows the index could miss files.
    index_failed();
  }
  touched_.clear();
}

void DB::index_put(std::size_t touched_before, std::string_view path, std::string_view name,
                   std::optional<double> mtime) {
  // Nothing recorded: the row lies beyond the index's bound, for its build to read.
  if (touched_.size() != touched_before + 1) return;
  const auto [rowid, inserted] = touched_.back();
  touched_.pop_back();
  MutexLock l(index_mu_);
  if (!inserted) {
    index_.touch(rowid, mtime);
  } else if (!index_.add(rowid, path, name, mtime)) {
    l.unlock();
    index_failed();
  }
}

void DB::index_failed() {
  MutexLock l(index_mu_);
  index_ready_ = false;
  index_.clear();
  index_below_ = 0;
}

void DB::build_search_index() {
  constexpr std::int64_t kChunk = 65536;
  {
    auto tx = own_unit();
    MutexLock l(index_mu_);
    index_.clear();
    index_ready_ = false;
    index_below_ = 0;
  }
  std::vector<IndexedRow> rows;
  for (bool done = false; !done;) {
    // Each batch in a unit of its own: no writer is half-way while the index's bound moves, and
    // writers get their turn in between.
    auto tx = own_unit();
    MutexLock c(conn_mu_);
    rows.clear();
    {
      Statement& s = conn_.cached(
          "SELECT rowid, path, name, mtime FROM files WHERE rowid >= ? ORDER BY rowid LIMIT ?");
      ResetOnExit r{s};
      s.bind_int(1, index_below_);
      s.bind_int(2, kChunk);
      while (s.step())
        rows.push_back({s.column_int(0), true, std::string(s.column_text(1)),
                        std::string(s.column_text(2)), row_time(s, 3)});
    }
    done = static_cast<std::int64_t>(rows.size()) < kChunk;
    MutexLock l(index_mu_);
    for (const IndexedRow& row : rows) {
      if (!index_.add(row.rowid, row.path, row.name, row.mtime)) {
        index_.clear();  // row ids out of its range: searches keep scanning
        index_below_ = 0;
        return;
      }
    }
    index_.flush();
    if (done) {
      index_below_ = std::numeric_limits<std::int64_t>::max();
      index_.shrink();
      index_ready_ = true;
    } else {
      index_below_ = rows.back().rowid + 1;
    }
  }
}

std::size_t DB::search_index_bytes() const {
  MutexLock l(index_mu_);
  return index_.bytes();
}

bool DB::search_index_ready() const {
  MutexLock l(index_mu_);
  return index_ready_;
}

}  // namespace orrery
