/*
 * Builds name-based skip rules from four settings lists and runs a lazy depth-first walk that
 * yields one regular file at a time. WalkCore keeps a stack of folders still to visit and opens
 * one folder at a time by descriptor. It lists that folder with getdents64 into a reused buffer on
 * Linux, or with readdir over a duplicated descriptor elsewhere, and reads each entry's status
 * relative to the folder's descriptor. Subfolders are pushed rather than entered, so a folder's
 * files all come out before any file of its subfolders. Walk keeps a WalkCore, the SkipRules it
 * references and one reusable entry together in a heap-allocated Impl.
 */
#include "orrery/indexer/indexer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orrery/config/config.h"
#include "orrery/indexer/walk.h"
#include "orrery/util/fs.h"

namespace orrery {

// ---- Skip rules

SkipRules::SkipRules(const Settings& settings)
    : names_(settings.texts("ignore_names")),
      prefixes_(settings.texts("ignore_prefixes")),
      dirs_(settings.texts("ignore_dirs")),
      dir_suffixes_(settings.texts("ignore_dir_suffixes")) {}

bool SkipRules::should_skip(std::string_view name) const {
  for (const auto& n : names_)
    if (name == n) return true;
  for (const auto& p : prefixes_)
    if (name.starts_with(p)) return true;
  return false;
}

bool SkipRules::skip_dir(std::string_view name) const {
  if (should_skip(name)) return true;
  for (const auto& d : dirs_)
    if (name == d) return true;
  for (const auto& s : dir_suffixes_)
    if (name.ends_with(s)) return true;
  return false;
}

// Only the pieces before each slash are tested. For "a/b/c.txt", "a" and "b" are tested and
// "c.txt" is not.
bool SkipRules::in_skipped_dir(std::string_view rel_path) const {
  // Every piece but the last: the item itself is judged by its own rules.
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel_path.find('/', start)) != std::string_view::npos;
       start = slash + 1)
    if (skip_dir(rel_path.substr(start, slash - start))) return true;
  return false;
}

// Each of these free functions copies all four lists into a fresh SkipRules on every call.
bool should_skip(const std::string& name, const Settings& settings) {
  return SkipRules(settings).should_skip(name);
}

bool skip_dir(const std::string& name, const Settings& settings) {
  return SkipRules(settings).skip_dir(name);
}

bool in_skipped_dir(const std::string& rel_path, const Settings& settings) {
  return SkipRules(settings).in_skipped_dir(rel_path);
}

// ---- The walk's engine

namespace {

#if defined(__linux__) && !defined(ORRERY_WALK_READDIR)
#define ORRERY_WALK_GETDENTS 1
#endif

// Large enough that a folder of a thousand files lists in a couple of calls.
constexpr std::size_t kListBuffer = 64 * 1024;

// These two errors put the folder on the blocked list; every other listing error goes to on_error.
bool permission_error(int err) {
  return err == EACCES || err == EPERM;
}

}  // namespace

WalkCore::WalkCore(std::string root, const SkipRules& rules, bool skip_cache_dirs,
                   std::vector<std::string>* blocked)
    : rules_(rules), skip_cache_dirs_(skip_cache_dirs), blocked_(blocked) {
  stack_.push_back(std::move(root));
}

WalkCore::~WalkCore() {
  close_folder();
}

// dir_ owns its own duplicated descriptor, so it is closed separately from fd_. Resetting pos_ and
// end_ makes the next folder's listing start with a fresh getdents64 call.
void WalkCore::close_folder() {
  if (dir_) ::closedir(dir_);
  dir_ = nullptr;
  fd_.reset();
  pos_ = end_ = 0;
}

// The slash is added only when missing: folder "/" with name "a" gives "/a", and "/mnt/x" gives
// "/mnt/x/a".
void WalkCore::join_into(std::string& out, std::string_view name) const {
  out.assign(folder_);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
}

// A refused root sets stopped_, so next() answers false. The error is returned instead of going to
// on_error or the blocked list.
int WalkCore::open_root() {
  root_pending_ = false;
  folder_ = std::move(stack_.back());
  stack_.pop_back();
  if (on_folder) on_folder(folder_);
  close_folder();
  int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    stopped_ = true;
    return err;
  }
  fd_ = UniqueFd(fd);
  return 0;
}

bool WalkCore::open_next() {
  while (!stack_.empty() && !stopped_) {
    folder_ = std::move(stack_.back());
    stack_.pop_back();
    if (on_folder) on_folder(folder_);
    // Below the root a folder is never reached through a symbolic link, even one that replaced
    // it after it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root_pending_ ? 0 : O_NOFOLLOW);
    // This is cleared after the flags are built, so only the first folder opened ever follows a
    // symbolic link.
    root_pending_ = false;
    close_folder();
    int fd = ::open(folder_.c_str(), flags);
    if (fd < 0) {
      // A folder that cannot be opened is reported and skipped; the loop goes on with the next one
      // on the stack.
      list_failed(errno);
      continue;
    }
    fd_ = UniqueFd(fd);
    return true;
  }
  return false;
}

// This reports folder_, so it must be called while the failing folder is still the current one.
void WalkCore::list_failed(int err) {
  if (permission_error(err)) {
    if (blocked_) blocked_->push_back(folder_);
  } else if (on_error) {
    on_error(folder_, err);
  }
}

void WalkCore::stop() {
  stopped_ = true;
  // Clearing the stack keeps any queued folder from being opened later.
  stack_.clear();
  close_folder();
}

bool WalkCore::read_entry(std::string_view& name, unsigned char& type) {
  for (;;) {
#ifdef ORRERY_WALK_GETDENTS
    if (buf_.empty()) buf_.resize(kListBuffer);
    if (pos_ >= end_) {
      ssize_t n = ::getdents64(fd_.get(), buf_.data(), buf_.size());
      if (n <= 0) {
        if (n < 0) list_failed(errno);  // part-way: what was listed stands
        return false;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    // The name points into buf_ and stays valid only until the next refill.
    const auto* d = reinterpret_cast<const struct dirent64*>(buf_.data() + pos_);
    // d_reclen is the length of the whole record, so pos_ lands on the next entry.
    pos_ += d->d_reclen;
#else
    if (!dir_) {
      // The listing takes its descriptor over; fd_ stays for the status calls.
      int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0 || !(dir_ = ::fdopendir(dup))) {
        int err = errno;
        if (dup >= 0) ::close(dup);
        list_failed(err);
        return false;
      }
    }
    // readdir returns null both at the end and on an error, so errno must be cleared first to tell
    // the two apart.
    errno = 0;
    const struct dirent* d = ::readdir(dir_);
    if (!d) {
      if (errno) list_failed(errno);  // part-way: what was listed stands
      return false;
    }
#endif
    name = d->d_name;
    type = d->d_type;
    if (name != "." && name != "..") return true;
  }
}

bool WalkCore::next(WalkEntry& out) {
  while (!stopped_) {
    if (!fd_) {
      if (!open_next()) return false;
      continue;
    }
    std::string_view name;  // within the listing's buffer, ending in a NUL
    unsigned char type;
    if (!read_entry(name, type)) {
      close_folder();
      continue;
    }
    // This name test runs before any status call and applies to files and folders alike.
    if (rules_.should_skip(name)) continue;

    struct stat st;
    // A reported DT_DIR skips the status call. Regular and unknown types are checked with fstatat,
    // which also supplies the size and mtime used below.
    if (type == DT_REG || type == DT_UNKNOWN) {
      // Without following links, a symbolic link is seen as a link and is dropped further down.
      if (::fstatat(fd_.get(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (on_error) {
          join_into(out.path, name);
          on_error(out.path, err);
        }
        continue;
      }
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      // The folder-only rules apply only when skip_cache_dirs_ is set.
      if (skip_cache_dirs_ && rules_.skip_dir(name)) continue;
      std::string child;
      join_into(child, name);
      // Pushed children are opened after this folder is finished, the last one pushed first.
      stack_.push_back(std::move(child));
      continue;
    }
    if (type != DT_REG) continue;  // links, devices, sockets, pipes
    join_into(out.path, name);
    out.size = st.st_size;
    out.mtime = stat_mtime(st);
    return true;
  }
  return false;
}

// ---- Walk

struct Walk::Impl {
  Impl(std::string root, const Settings& settings, bool skip_cache_dirs,
       std::vector<std::string>* blocked)
      : rules(settings), core(std::move(root), rules, skip_cache_dirs, blocked) {}
  SkipRules rules;
  // `rules` is declared first, so it is built before `core` and outlives it. Being on the heap, it
  // keeps its address when the Walk is moved.
  WalkCore core;  // refers to `rules`
  WalkEntry entry;
};

Walk::Walk(std::string root, const Settings& settings, bool skip_cache_dirs,
           std::vector<std::string>* blocked)
    : impl_(std::make_unique<Impl>(std::move(root), settings, skip_cache_dirs, blocked)) {}
Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

const WalkEntry* Walk::next_ref() {
  // A moved-from Walk has no Impl and answers null.
  if (!impl_ || !impl_->core.next(impl_->entry)) return nullptr;
  return &impl_->entry;
}

std::optional<WalkEntry> Walk::next() {
  const WalkEntry* e = next_ref();
  if (!e) return std::nullopt;
  return *e;
}

Walk walk(const std::string& root, const Settings& settings, bool skip_cache_dirs,
          std::vector<std::string>* blocked) {
  return Walk(root, settings, skip_cache_dirs, blocked);
}

}  // namespace orrery
