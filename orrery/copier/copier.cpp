// The copier's file helpers (names, existing copies, digests, the never-replacing rename) and the
// copy engine with the card offload layout.
#include "orrery/copier/copier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "orrery/config/config.h"
#include "orrery/copier/copy_io.h"
#include "orrery/db/db.h"
#include "orrery/drives/drives.h"
#include "orrery/platform/native.h"
#include "orrery/util/errors.h"
#include "orrery/util/fs.h"
#include "orrery/util/hash.h"
#include "orrery/util/text.h"

namespace orrery {
namespace {

using copier::throw_sys;

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string numbered(const std::string& root, std::int64_t n, const std::string& ext) {
  return root + " (" + std::to_string(n) + ")" + ext;
}

// Python's str.isspace for one code point (what \s matches in a text pattern).
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The number of a name that is "Card " and digits, and nothing else; nullopt otherwise (also
// for numbers too large to be a card's).
std::optional<std::int64_t> card_number(std::string_view name) {
  constexpr std::string_view kPrefix = "Card ";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size());
  if (!is_ascii_digits(digits)) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (n > (INT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "YYYY-MM-DD" with a month from 01 to 12.
bool valid_date(const std::string& date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  if (!is_ascii_digits(date.substr(0, 4)) || !is_ascii_digits(date.substr(5, 2)) ||
      !is_ascii_digits(date.substr(8, 2)))
    return false;
  const int month = std::atoi(date.substr(5, 2).c_str());
  return month >= 1 && month <= 12;
}

constexpr const char* kDateMessage = "Wedding date must be YYYY-MM-DD";

// A folder by what it is; `known` false where nothing exists under the name.
struct FolderId {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId& o) const {
    return known == o.known && dev == o.dev && ino == o.ino;
  }
};

// The resolved path itself, then each of its parents up to "/", by identity (missing ones
// unknown).
std::vector<FolderId> chain_of(const std::string& resolved) {
  std::vector<FolderId> out;
  std::string p = resolved;
  for (;;) {
    struct stat st {};
    FolderId id;
    if (::stat(p.c_str(), &st) == 0) id = {true, st.st_dev, st.st_ino};
    out.push_back(id);
    if (p == "/" || p.empty()) break;
    p = dir_name(p);
  }
  return out;
}

}  // namespace

// The destination folders of a request, resolved, each once, in their first order.
std::vector<std::string> unique_folders(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    const std::string r = real_path(d);
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

namespace {}  // namespace

std::unique_ptr<Xxh128> _hasher() {
  return std::make_unique<Xxh128>();
}

void _nocache(int fd) {
  read_uncached(fd);
}

std::string hash_file(const std::string& path, std::size_t chunk) {
  // Whole pages, so that the read may go around the cache.
  const std::size_t cap = direct_aligned(std::max<std::size_t>(chunk, 1));
  const copier::Buffer buf = copier::make_buffer(cap);
  return copier::hash_with(system_file_ops(), path, buf.get(), cap, nullptr, copier::Via::kDevice);
}

bool same_file(const std::string& path, std::int64_t size, double mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size == size && std::fabs(stat_mtime(st) - mtime) < 2.0;
}

std::pair<std::string, std::string> split_ext(const std::string& path) {
  const auto sep = path.rfind('/');
  const auto dot = path.rfind('.');
  const std::size_t name_at = sep == std::string::npos ? 0 : sep + 1;
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    for (std::size_t i = name_at; i < dot; ++i)
      if (path[i] != '.') return {path.substr(0, dot), path.substr(dot)};
  }
  return {path, ""};
}

std::optional<std::string> existing_copy(const std::string& path, std::int64_t size, double mtime) {
  if (same_file(path, size, mtime)) return path;
  const auto [root, ext] = split_ext(path);
  for (std::int64_t n = 2;; ++n) {
    const std::string candidate = numbered(root, n, ext);
    if (!lexists(candidate)) return std::nullopt;
    if (same_file(candidate, size, mtime)) return candidate;
  }
}

std::string numbered_name(const std::string& path, std::int64_t n) {
  const auto [root, ext] = split_ext(path);
  return numbered(root, n, ext);
}

std::string free_name(const std::string& path) {
  if (!lexists(path)) return path;
  const auto [root, ext] = split_ext(path);
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = numbered(root, n, ext);
    if (!lexists(candidate)) return candidate;
  }
}

bool same_file_at(int dir, const std::string& name, std::int64_t size, double mtime) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  return st.st_size == size && std::fabs(stat_mtime(st) - mtime) < 2.0;
}

namespace {
bool lexists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}
}  // namespace

std::optional<std::string> existing_copy_at(int dir, const std::string& name, std::int64_t size,
                                            double mtime) {
  if (same_file_at(dir, name, size, mtime)) return name;
  const auto [root, ext] = split_ext(name);
  for (std::int64_t n = 2;; ++n) {
    const std::string candidate = numbered(root, n, ext);
    if (!lexists_at(dir, candidate)) return std::nullopt;
    if (same_file_at(dir, candidate, size, mtime)) return candidate;
  }
}

std::string free_name_at(int dir, const std::string& name) {
  if (!lexists_at(dir, name)) return name;
  const auto [root, ext] = split_ext(name);
  for (std::int64_t n = 2;; ++n) {
    std::string candidate = numbered(root, n, ext);
    if (!lexists_at(dir, candidate)) return candidate;
  }
}

void _link_or_rename(const std::string& tmp, const std::string& final_path, FileOps& files) {
  link_or_rename_at(files, AT_FDCWD, tmp, final_path, "");
}

void link_or_rename_at(FileOps& files, int dir, const std::string& tmp,
                       const std::string& final_name, const std::string& where) {
  const auto at = [&](const std::string& name) {
    return where.empty() ? name : where + "/" + name;
  };
  if (files.link(dir, tmp.c_str(), dir, final_name.c_str()) == 0) {
    // The copy is in place; a temporary name that cannot go stays in the job's list, so the
    // job's clean-up removes it.
    if (files.unlink(dir, tmp.c_str()) != 0) throw_sys(errno, at(tmp));
    return;
  }
  int err = errno;
  if (err == EEXIST) throw_sys(EEXIST, at(final_name));
  // No hard links here (vfat, exFAT, some network shares): an exclusive rename instead.
  if (lexists_at(dir, final_name)) throw_sys(EEXIST, at(final_name));
  if (files.rename_noreplace(dir, tmp.c_str(), dir, final_name.c_str()) == 0) return;
  err = errno;
  if (err == EEXIST) throw_sys(EEXIST, at(final_name));
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw_sys(err, at(tmp));
  // The file system knows no exclusive rename either: look once more right before renaming.
  // The engine gives out the names of one folder one at a time, so only another program can
  // take the name in between.
  if (lexists_at(dir, final_name)) throw_sys(EEXIST, at(final_name));
  if (files.rename(dir, tmp.c_str(), dir, final_name.c_str()) != 0) throw_sys(errno, at(tmp));
}

// ---------------------------------------------------------------------------------------------
// CopyEngine

CopyEngine::CopyEngine(DB& db, std::shared_ptr<Settings> cfg, AgentServices& ctx)
    : db(db), cfg(std::move(cfg)), ctx(ctx) {}

CopyEngine::~CopyEngine() {
  std::vector<std::pair<std::string, std::thread>> threads;
  {
    MutexLock g(mu_);
    for (auto& [id, job] : active_) job->cancel = true;
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads)
    if (t.joinable()) t.join();
}

std::shared_ptr<CopyJob> CopyEngine::create_locked(const std::vector<std::string>& sources,
                                                   const std::vector<std::string>& dest_dirs,
                                                   const std::optional<std::string>& title,
                                                   const std::string& mode, bool contents_only,
                                                   const CopyJob::Snapshot& snapshot) {
  if (sources.empty() || dest_dirs.empty())
    throw UserError("Choose a source and at least one destination.");
  for (const auto& s : sources)
    if (!path_exists(s)) throw UserError("Source not found: " + s);
  if (unique_folders(dest_dirs).size() > MAX_DESTINATIONS)
    throw UserError("Choose at most " + std::to_string(MAX_DESTINATIONS) + " destinations.");
  for (const auto& s : sources) {
    const std::string src = real_path(s);
    const std::string prefix = rstrip_char(src, '/') + "/";
    // Compared by what the folders are, not only by their names: the same folder may be
    // reached through a bind mount, or a name cased otherwise on a disk that ignores case.
    const std::vector<FolderId> src_chain = chain_of(src);
    for (const auto& d : dest_dirs) {
      const std::string dest = real_path(d);
      const std::vector<FolderId> dest_chain = chain_of(dest);
      const bool inside =
          dest == src || dest.rfind(prefix, 0) == 0 ||
          (!src_chain.empty() && src_chain.front().known &&
           std::find(dest_chain.begin(), dest_chain.end(), src_chain.front()) != dest_chain.end());
      if (inside) throw UserError("Destination can't be inside the source.");
      const FolderId dest_id = dest_chain.empty() ? FolderId{} : dest_chain.front();
      const bool is_parent = dir_name(src) == dest ||
                             (dest_id.known && src_chain.size() > 1 && src_chain[1] == dest_id);
      if (is_parent)
        throw UserError(
            "That destination is where the source already is \xE2\x80\x94 choose another "
            "folder.");
      const bool holds = dest == "/" || src.rfind(rstrip_char(dest, '/') + "/", 0) == 0 ||
                         (dest_id.known && std::find(src_chain.begin(), src_chain.end(), dest_id) !=
                                               src_chain.end());
      if (holds)
        throw UserError("That destination holds the source \xE2\x80\x94 choose another folder.");
    }
  }
  for (const auto& d : dest_dirs) {
    auto drive = drive_for_path(d, snapshot.first, snapshot.second);
    if (drive && drive->kind == "card")
      throw UserError("CORVIDA never writes to a camera card. Choose a backup drive.");
  }
  std::string name;
  if (title && !title->empty()) {
    name = *title;
  } else {
    const std::string first = rstrip_char(sources.front(), '/');
    name = "Copy " + std::string(base_name(first));
  }
  auto job =
      std::make_shared<CopyJob>(*this, sources, dest_dirs, name, mode, contents_only, snapshot);
  active_.emplace_back(job->id, job);
  return job;
}

void CopyEngine::launch(const std::shared_ptr<CopyJob>& job) {
  std::vector<std::thread> finished;
  try {
    job->save(true);
    std::thread t([job] {
      set_thread_name(job->id);
      job->run();
    });
    MutexLock g(mu_);
    // Threads whose job has left `active_` are past their last step: join them outside.
    for (auto it = threads_.begin(); it != threads_.end();) {
      const bool running = std::any_of(active_.begin(), active_.end(),
                                       [&](const auto& a) { return a.first == it->first; });
      if (running) {
        ++it;
      } else {
        finished.push_back(std::move(it->second));
        it = threads_.erase(it);
      }
    }
    threads_.emplace_back(job->id, std::move(t));
  } catch (...) {
    remove_active(job->id);
    throw;
  }
  for (auto& t : finished) t.join();
}

void CopyEngine::remove_active(const std::string& job_id) {
  MutexLock g(mu_);
  active_.erase(std::remove_if(active_.begin(), active_.end(),
                               [&](const auto& a) { return a.first == job_id; }),
                active_.end());
}

std::string CopyEngine::start(const std::vector<std::string>& sources,
                              const std::vector<std::string>& dest_dirs,
                              const std::optional<std::string>& title, const std::string& mode,
                              bool contents_only) {
  // Taken before the lock: the agent is never called with it held.
  const auto snapshot = ctx.volumes_snapshot();
  std::shared_ptr<CopyJob> job;
  {
    MutexLock g(mu_);
    job = create_locked(sources, dest_dirs, title, mode, contents_only, snapshot);
  }
  launch(job);
  return job->id;
}

bool CopyEngine::cancel(const std::string& job_id) {
  MutexLock g(mu_);
  for (auto& [id, job] : active_) {
    if (id == job_id) {
      job->cancel = true;
      return true;
    }
  }
  return false;
}

std::string CopyEngine::month_folder(const std::string& date) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  if (date.size() < 7 || !is_ascii_digits(date.substr(0, 4)) || !is_ascii_digits(date.substr(5, 2)))
    throw UserError(kDateMessage);
  const int year = std::atoi(date.substr(0, 4).c_str());
  const int month = std::atoi(date.substr(5, 2).c_str());
  if (month < 1 || month > 12) throw UserError(kDateMessage);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d ", year, month);
  return buf + std::string(kMonths[month - 1]);
}

std::string CopyEngine::offload_target(const std::string& mount, const std::string& date,
                                       const std::string& couple, const std::string& card_type) {
  std::string root = cfg->text("offload_root_folder", "Weddings");
  if (root.empty()) root = "Weddings";
  std::string path = join_path(mount, root);
  path = join_path(path, month_folder(date));
  path = join_path(path, safe_name(couple));
  return join_path(path, card_type);
}

std::int64_t CopyEngine::next_card_number_locked(const std::vector<std::string>& mounts,
                                                 const std::string& date, const std::string& couple,
                                                 const std::string& card_type) {
  std::int64_t n = 0;
  for (const auto& mount : mounts) {
    const std::string folder = offload_target(mount, date, couple, card_type);
    if (!is_dir(folder)) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) throw_sys(errno, folder);
    errno = 0;
    while (const dirent* ent = ::readdir(dir.get())) {
      if (auto k = card_number(ent->d_name)) n = std::max(n, *k);
      errno = 0;
    }
    if (errno != 0) throw_sys(errno, folder);
  }
  if (!mounts.empty()) {
    // Numbers of offloads still running, which may not show on every drive yet.
    const std::string first = real_path(offload_target(mounts.front(), date, couple, card_type));
    for (const auto& [id, job] : active_) {
      for (const auto& d : job->dest_dirs) {
        if (dir_name(d) != first) continue;
        // The path ends with "Card " and digits.
        const std::string_view tail = base_name(d);
        const auto at = tail.rfind("Card ");
        if (at == std::string_view::npos) continue;
        if (auto k = card_number(tail.substr(at))) n = std::max(n, *k);
      }
    }
  }
  return n + 1;
}

std::int64_t CopyEngine::next_card_number(const std::vector<std::string>& mounts,
                                          const std::string& date, const std::string& couple,
                                          const std::string& card_type) {
  MutexLock g(mu_);
  return next_card_number_locked(mounts, date, couple, card_type);
}

std::string CopyEngine::start_offload(const std::string& card,
                                      const std::vector<std::string>& mounts,
                                      const std::string& date, const std::string& couple,
                                      const std::string& card_type) {
  const auto types = cfg->texts("card_types");
  if (std::find(types.begin(), types.end(), card_type) == types.end())
    throw UserError("Unknown card type " + card_type);
  // A month of 00 or above 12 names no month folder: refused like any other bad date.
  if (!valid_date(date)) throw UserError(kDateMessage);
  const std::string name = strip(couple);
  if (name.empty()) throw UserError("Enter the couple name");
  if (mounts.empty()) throw UserError("Choose the backup drives");

  const auto snapshot = ctx.volumes_snapshot();
  std::shared_ptr<CopyJob> job;
  {
    // The number is chosen and the job registered in one step, so two offloads started at the
    // same moment for the same couple and type never share a card number.
    MutexLock g(mu_);
    const std::int64_t n = next_card_number_locked(mounts, date, couple, card_type);
    const std::string card_folder = "Card " + std::to_string(n);
    std::vector<std::string> dests;
    for (const auto& m : mounts)
      dests.push_back(join_path(offload_target(m, date, couple, card_type), card_folder));
    const std::string title = name + " \xC2\xB7 " + card_type + " Card " + std::to_string(n);
    job = create_locked({card}, dests, title, "card_offload", true, snapshot);
  }
  launch(job);
  return job->id;
}

std::string CopyEngine::safe_name(const std::string& text) {
  const std::string s = strip(text);
  std::string out;
  std::size_t kept = 0;
  bool in_sep = false, in_space = false;
  for (std::size_t i = 0; i < s.size() && kept < 120;) {
    char32_t cp = 0;
    bool ok = false;
    const std::size_t len = scan_utf8(s, i, cp, ok);
    const bool sep = ok && (cp == '/' || cp == ':' || cp == '\\');
    const bool space = ok && is_space_cp(cp);
    // Other control characters have no place in a folder name; a NUL would even cut the path
    // short where the system reads it.
    if (ok && !space && (cp < 0x20 || cp == 0x7F)) {
      i += len;
      continue;
    }
    if (sep) {
      if (!in_sep) out += '-', ++kept;
    } else if (space) {
      if (!in_space) out += ' ', ++kept;
    } else {
      out.append(s, i, len);
      ++kept;
    }
    in_sep = sep;
    in_space = space;
    i += len;
  }
  // "." and ".." would name the folder itself or its parent rather than a folder of their own.
  if (out.empty() || out == "." || out == "..") return "Untitled";
  return out;
}

std::string CopyEngine::give_name(FileOps& files, int dir, const std::string& tmp,
                                  const std::string& want, const std::string& where) {
  MutexLock g(names_mu_);
  for (int attempt = 0;; ++attempt) {
    const std::string name = free_name_at(dir, want);
    try {
      link_or_rename_at(files, dir, tmp, name, where);
      return name;
    } catch (const std::system_error& ex) {
      // Taken by someone else between the look and the naming: the next number.
      if (ex.code().value() != EEXIST || attempt >= 1000) throw;
    }
  }
}

bool CopyEngine::busy() {
  MutexLock g(mu_);
  return !active_.empty();
}

std::vector<std::shared_ptr<CopyJob>> CopyEngine::active_jobs() {
  MutexLock g(mu_);
  std::vector<std::shared_ptr<CopyJob>> out;
  for (const auto& [id, job] : active_) out.push_back(job);
  return out;
}

std::vector<Json> CopyEngine::active_records() {
  std::vector<Json> out;
  for (const auto& job : active_jobs()) out.push_back(job->record().to_json());
  return out;
}

}  // namespace orrery
