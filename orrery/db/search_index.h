// The search's index, in memory: which blocks of file rows may hold a text. Not a source of
// truth: it answers a superset (blocks), and the catalogue's own LIKE picks the rows. Not
// thread-safe; the DB guards it.
//
// Rows are grouped by row id into blocks of kBlockRows. For each block the index keeps the set of
// character pairs and triples ("grams") found in its rows' paths and names, as posting lists of
// block numbers per gram (ascending, gaps as varints), and the newest modification time of its
// rows, so that the newest matches are looked for first. Characters are read as SQLite's LIKE
// reads them (its UTF-8 decoding, ill-formed bytes included, ASCII letters folded), so that every
// row LIKE finds lies in a block holding every gram of the query's literal runs.
//
// Entries are only ever added: a block keeps the grams of rows deleted or rolled back since, and
// its newest time only rises. That costs a few blocks looked at in vain, never a row missed.
//
// Rows go in as their unit writes them, before it commits. A query names the highest row id its
// reader can see and gets no block beyond it: during a first index those blocks hold the open
// unit's rows, tens of thousands, all to be checked in vain.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orrery::db_detail {

class SearchIndex {
 public:
  static constexpr std::int64_t kBlockRows = 32;
  using Block = std::uint32_t;

  // Adds a row's grams to its block. Rows come in any order; in row id order they cost least.
  // False (nothing added) for a row id beyond the index's range.
  bool add(std::int64_t rowid, std::string_view path, std::string_view name,
           std::optional<double> mtime);
  // A row's time changed in place: its block's newest time rises to it.
  void touch(std::int64_t rowid, std::optional<double> mtime);
  // Hands the grams gathered for the current block to the posting lists. Call before a query.
  void flush();

  // The blocks that may hold a row up to `last_row` whose name or path is LIKE '%text%', in
  // ascending order; empty when none can. No value when the text holds no pair of literal
  // characters: the index cannot narrow it down.
  std::optional<std::vector<Block>> candidates(std::string_view text, std::int64_t last_row) const;
  // The newest time of a block's rows (-infinity when none has a time).
  double newest(Block b) const {
    return b < newest_.size() && !std::isnan(newest_[b]) ? newest_[b] : kNone;
  }
  static std::int64_t first_row(Block b) { return std::int64_t{b} * kBlockRows; }
  static std::int64_t last_row(Block b) { return first_row(b) + kBlockRows - 1; }

  // Bytes held, for the cost per file.
  std::size_t bytes() const;
  // Gives back the spare room of the posting lists once a build is done.
  void shrink();
  void clear();

  static constexpr double kNone = -std::numeric_limits<double>::infinity();

 private:
  struct Posting {
    std::vector<std::uint8_t> gaps;  // varint gaps; the first from block 0
    Block last = 0;
    bool any = false;
  };
  void add_grams(const std::vector<std::uint32_t>& chars, std::size_t from);
  void gather(std::uint32_t gram);
  void post(std::uint32_t gram, Block b);
  std::vector<Block> blocks_of(std::uint32_t gram) const;

  std::unordered_map<std::uint32_t, Posting> postings_;
  // Blocks given below a list's end (a row id handed out again after the rows above it went),
  // sorted per gram; rare.
  std::unordered_map<std::uint32_t, std::vector<Block>> late_;
  std::vector<double> newest_;  // per block; NaN for a block without rows

  // The block being gathered: its distinct grams in a small open-addressed set.
  Block cur_ = 0;
  bool gathering_ = false;
  std::vector<std::uint32_t> cur_set_;  // 0 = empty slot
  std::vector<std::uint32_t> cur_list_;
  std::string prev_folder_;
  std::vector<std::uint32_t> chars_;  // scratch
};

// The characters of a text as SQLite's LIKE reads them: its UTF-8 decoding (stopping at a NUL),
// ASCII letters lower-cased.
void like_chars(std::string_view text, std::vector<std::uint32_t>& out);

}  // namespace orrery::db_detail
