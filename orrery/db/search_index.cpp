/*
 * Decodes text the way SQLite's LIKE reads it, hashes each row's character pairs and triples into
 * 32-bit grams, and records, per gram, which blocks of 32 row ids hold it. add gathers the
 * distinct grams of one block at a time in an open-addressed set until a row of another block
 * arrives or flush is called. flush then posts each gram's block to a varint gap list, or to a
 * sorted late_ list when the block lies below the list's end. candidates hashes the query's
 * literal runs and intersects their block lists, so a flush must come before any query.
 */
#include "orrery/db/search_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orrery::db_detail {
namespace {

// The value bits of a UTF-8 lead byte from 0xC0 up, as SQLite's decoder takes them.
constexpr std::uint8_t kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// MurmurHash3's 32-bit finalizer: every input bit reaches every output bit, so nearby characters
// land far apart.
std::uint32_t mix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Never 0, the empty slot of the gathering set.
std::uint32_t gram2(std::uint32_t a, std::uint32_t b) {
  std::uint32_t g = mix(mix(a + 0x9e3779b9u) ^ (b * 0x27d4eb2fu));
  return g ? g : 1;
}

// Different seeds and multipliers keep a triple from hashing like a pair; 0 is mapped to 1 as in
// gram2. A collision only adds blocks to look at, never loses a row.
std::uint32_t gram3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t g = mix(mix(mix(a + 0x7f4a7c15u) ^ (b * 0x27d4eb2fu)) ^ (c * 0x165667b1u));
  return g ? g : 1;
}

// Seven bits per byte, low bits first, high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// One below the maximum, so that `b + 1` in the resizes never wraps to 0.
constexpr SearchIndex::Block kMaxBlock = std::numeric_limits<SearchIndex::Block>::max() - 1;

}  // namespace

void like_chars(std::string_view text, std::vector<std::uint32_t>& out) {
  out.clear();
  const auto* z = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = z + text.size();
  while (z < end && *z) {
    std::uint32_t c = *z++;
    if (c >= 0xc0) {
      c = kLeadBits[c - 0xc0];
      while (z < end && (*z & 0xc0) == 0x80) c = (c << 6) + (0x3f & *z++);
      // Overlong forms, surrogates and U+FFFE/U+FFFF become U+FFFD; a stray continuation byte
      // keeps its own byte value.
      if (c < 0x80 || (c & 0xFFFFF800u) == 0xD800 || (c & 0xFFFFFFFEu) == 0xFFFE) c = 0xFFFD;
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    out.push_back(c);
  }
}

bool SearchIndex::add(std::int64_t rowid, std::string_view path, std::string_view name,
                      std::optional<double> mtime) {
  if (rowid < 0 || rowid / kBlockRows > kMaxBlock) return false;
  const auto b = static_cast<Block>(rowid / kBlockRows);
  // A row from another block ends the current one. Rows in id order post each block once; out of
  // order, a block is gathered again and its later posts go to late_.
  if (gathering_ && b != cur_) flush();
  // NaN marks a block with no rows yet; its first row sets it to kNone, and only a real time
  // raises it.
  if (b >= newest_.size()) newest_.resize(b + 1, std::nan(""));
  if (!gathering_) {
    cur_ = b;
    gathering_ = true;
    prev_folder_.assign("\0\0", 2);  // no path holds a NUL: matches no folder
  }
  double& newest = newest_[b];
  if (std::isnan(newest)) newest = kNone;
  if (mtime && *mtime > newest) newest = *mtime;

  like_chars(path, chars_);
  const auto slash = path.rfind('/');
  std::size_t from = 0;
  if (slash != std::string_view::npos) {
    // A row in the same folder as the one before it in this block adds only the grams that reach
    // past its folder: the folder's own are there already.
    const std::string_view folder = path.substr(0, slash);
    if (folder == prev_folder_) {
      auto it = std::find(chars_.rbegin(), chars_.rend(), std::uint32_t{'/'});
      if (it != chars_.rend()) {
        // Index in decoded characters, not bytes. For "a/b/cd" after "a/b/x" the slash is at 3, so
        // from is 1 and grams start at "/b/", the first triple reaching past the folder.
        const auto at = static_cast<std::size_t>(chars_.rend() - it) - 1;
        from = at >= 2 ? at - 2 : 0;
      }
    } else {
      prev_folder_.assign(folder);
    }
  }
  add_grams(chars_, from);
  const std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name equal to the path's last part would add only grams the path already gave.
  if (name != tail) {
    like_chars(name, chars_);
    add_grams(chars_, 0);
  }
  return true;
}

void SearchIndex::add_grams(const std::vector<std::uint32_t>& chars, std::size_t from) {
  const std::size_t n = chars.size();
  // A text of one character adds no gram.
  for (std::size_t i = from; i + 1 < n; ++i) {
    gather(gram2(chars[i], chars[i + 1]));
    if (i + 2 < n) gather(gram3(chars[i], chars[i + 1], chars[i + 2]));
  }
}

void SearchIndex::gather(std::uint32_t gram) {
  // Grows before the set is half full; sizes stay powers of two (1024, then doubling), so the mask
  // works as a modulo. Linear probing, with 0 as the empty slot.
  if (cur_set_.size() < 2 * (cur_list_.size() + 1)) {
    std::vector<std::uint32_t> bigger(std::max<std::size_t>(1024, cur_set_.size() * 2), 0);
    for (std::uint32_t g : cur_list_) {
      std::size_t i = g & (bigger.size() - 1);
      while (bigger[i]) i = (i + 1) & (bigger.size() - 1);
      bigger[i] = g;
    }
    cur_set_.swap(bigger);
  }
  const std::size_t m = cur_set_.size() - 1;
  for (std::size_t i = gram & m;; i = (i + 1) & m) {
    if (cur_set_[i] == gram) return;
    if (!cur_set_[i]) {
      cur_set_[i] = gram;
      cur_list_.push_back(gram);
      return;
    }
  }
}

void SearchIndex::flush() {
  if (!gathering_) return;
  for (std::uint32_t g : cur_list_) post(g, cur_);
  cur_list_.clear();
  // Zeroed rather than freed, so the next block reuses its room.
  std::fill(cur_set_.begin(), cur_set_.end(), 0);
  gathering_ = false;
}

void SearchIndex::post(std::uint32_t gram, Block b) {
  Posting& p = postings_[gram];
  if (!p.any) {
    // The first entry is the block number itself, a gap from block 0.
    put_varint(p.gaps, b);
    p.last = b;
    p.any = true;
  } else if (b > p.last) {
    put_varint(p.gaps, b - p.last);
    p.last = b;
  } else if (b < p.last) {
    auto& late = late_[gram];
    auto it = std::lower_bound(late.begin(), late.end(), b);
    if (it == late.end() || *it != b) late.insert(it, b);
  }
}

void SearchIndex::touch(std::int64_t rowid, std::optional<double> mtime) {
  // A row without a time leaves the block's newest time as it is.
  if (!mtime || rowid < 0 || rowid / kBlockRows > kMaxBlock) return;
  const auto b = static_cast<Block>(rowid / kBlockRows);
  if (b >= newest_.size()) newest_.resize(b + 1, std::nan(""));
  double& newest = newest_[b];
  if (std::isnan(newest) || *mtime > newest) newest = *mtime;
}

std::vector<SearchIndex::Block> SearchIndex::blocks_of(std::uint32_t gram) const {
  std::vector<Block> out;
  if (auto it = postings_.find(gram); it != postings_.end()) {
    const auto& gaps = it->second.gaps;
    out.reserve(gaps.size());
    Block b = 0;
    for (std::size_t i = 0; i < gaps.size();) {
      std::uint32_t v = 0;
      for (int shift = 0;; shift += 7) {
        const std::uint8_t byte = gaps[i++];
        v |= std::uint32_t{byte & 0x7fu} << shift;
        if (!(byte & 0x80)) break;
      }
      b += v;
      out.push_back(b);
    }
  }
  if (auto it = late_.find(gram); it != late_.end()) {
    std::vector<Block> merged;
    merged.reserve(out.size() + it->second.size());
    // The union keeps the blocks ascending and each once.
    std::set_union(out.begin(), out.end(), it->second.begin(), it->second.end(),
                   std::back_inserter(merged));
    out.swap(merged);
  }
  return out;
}

std::optional<std::vector<SearchIndex::Block>> SearchIndex::candidates(
    std::string_view text, std::int64_t last_row) const {
  std::vector<std::uint32_t> chars;
  like_chars(text, chars);
  // The query's literal runs: LIKE's "%" and "_" stand for any characters.
  std::vector<std::uint32_t> pairs, triples;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    // The final pass, with i at the end, closes the last run. For "ab%cde" the pairs are ab, cd
    // and de and the only triple is cde.
    if (i < chars.size() && chars[i] != '%' && chars[i] != '_') continue;
    for (std::size_t j = start; j + 1 < i; ++j) {
      pairs.push_back(gram2(chars[j], chars[j + 1]));
      if (j + 2 < i) triples.push_back(gram3(chars[j], chars[j + 1], chars[j + 2]));
    }
    start = i + 1;
  }
  // Triples narrow more, so pairs are used only when no run holds three characters; "a%b" has
  // neither and returns no value.
  std::vector<std::uint32_t>& grams = triples.empty() ? pairs : triples;
  if (grams.empty()) return std::nullopt;
  std::sort(grams.begin(), grams.end());
  grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
  // The shortest list first: the intersection only shrinks.
  auto size_of = [&](std::uint32_t g) {
    auto it = postings_.find(g);
    return it == postings_.end() ? std::size_t{0} : it->second.gaps.size();
  };
  // The encoded size stands in for the length of the list. A gram with no posting sorts first and
  // empties the result at once.
  std::sort(grams.begin(), grams.end(),
            [&](std::uint32_t a, std::uint32_t b) { return size_of(a) < size_of(b); });
  std::vector<Block> blocks = blocks_of(grams.front());
  while (!blocks.empty() && first_row(blocks.back()) > last_row) blocks.pop_back();
  std::vector<Block> next, both;
  for (std::size_t i = 1; i < grams.size() && !blocks.empty(); ++i) {
    next = blocks_of(grams[i]);
    both.clear();
    std::set_intersection(blocks.begin(), blocks.end(), next.begin(), next.end(),
                          std::back_inserter(both));
    blocks.swap(both);
  }
  return blocks;
}

std::size_t SearchIndex::bytes() const {
  // A node of the standard hash map: the next pointer, the cached hash and the value.
  constexpr std::size_t kNode = 2 * sizeof(void*);
  // An estimate: bucket arrays, nodes and vector capacities; late_ entries count four bytes, the
  // size of a Block.
  std::size_t n = postings_.bucket_count() * sizeof(void*) + late_.bucket_count() * sizeof(void*) +
                  newest_.capacity() * sizeof(double) +
                  (cur_set_.capacity() + cur_list_.capacity()) * sizeof(std::uint32_t);
  for (const auto& [g, p] : postings_) n += kNode + sizeof(g) + sizeof(p) + p.gaps.capacity();
  for (const auto& [g, l] : late_) n += kNode + sizeof(g) + sizeof(l) + l.capacity() * 4;
  return n;
}

void SearchIndex::shrink() {
  // Posts the block still being gathered before the lists are trimmed.
  flush();
  for (auto& [g, p] : postings_) p.gaps.shrink_to_fit();
  newest_.shrink_to_fit();
}

void SearchIndex::clear() {
  *this = SearchIndex();
}

}  // namespace orrery::db_detail
