/*
 * Provides POSIX file-system helpers: path text handling, symbolic-link resolution that follows
 * Python's posixpath.realpath, existence checks, whole-file reads and replace-by-rename writes,
 * folder creation, disk space, user lookups and a pruning walk. Failing system calls raise
 * std::system_error carrying errno through throw_errno. The exceptions are the predicates, which
 * return false, disk_space, which returns nullopt, and remove_files_below, which skips what it
 * cannot reach. join_real and real_path share a map of links already seen, which both caches
 * resolved links and detects loops.
 */
#include "orrery/util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orrery {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// posixpath.join of two pieces.
std::string pjoin(const std::string& a, const std::string& b) {
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// posixpath.split: the head loses its trailing slashes unless it is all slashes.
std::pair<std::string, std::string> psplit(const std::string& p) {
  // rfind gives npos when there is no slash, and npos + 1 wraps to 0. For "a/b//c" this gives the
  // pair ("a/b", "c"); for "//x" the all-slash head "//" is kept.
  const std::size_t i = p.rfind('/') + 1;  // 0 when there is none
  std::string head = p.substr(0, i), tail = p.substr(i);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return {head, tail};
}

// Lexical clean-up of an absolute path: no ".", no "..", no repeated or trailing "/".
std::string normalize_abs(const std::string& p) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Steps over every piece between slashes. Empty pieces and "." are dropped, and ".." drops the
  // previous piece, but never goes above the root. For example "/a/./b/../c/" becomes "/a/c", and
  // "/.." becomes "/".
  while (pos <= p.size()) {
    std::size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    const std::string part = p.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string read_link(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_errno(errno, path);
    // readlink adds no terminator and truncates silently. A result that fills the buffer may be
    // cut off, so the buffer is doubled and the read repeated.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

std::string current_dir() {
  std::vector<char> buf(256);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw_errno(errno, "getcwd");
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Python's posixpath._joinrealpath (non-strict): resolves `rest` on top of the already resolved
// `path`. Missing components are kept as they are; a link loop ends resolution there.
std::pair<std::string, bool> join_real(std::string path, std::string rest,
                                       std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute link target restarts resolution from the root, dropping what was resolved so far.
  if (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
    path = "/";
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = psplit(path);
        // path is already resolved, so ".." drops its last piece lexically. A path that itself
        // ends in ".." (a relative one) gains another "..".
        path = tail == ".." ? pjoin(pjoin(head, ".."), "..") : head;
      } else {
        path = "..";
      }
      continue;
    }
    const std::string newpath = pjoin(path, name);
    struct stat st {};
    // A piece that is missing or is not a link is kept as it is; this is the non-strict behaviour.
    if (::lstat(newpath.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = newpath;
      continue;
    }
    if (auto it = seen.find(newpath); it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      return {pjoin(newpath, rest), false};  // a loop
    }
    // nullopt marks this link as being resolved. Meeting it again before it is filled in means a
    // loop, and a filled-in entry is a cached result.
    seen[newpath] = std::nullopt;
    bool ok;
    std::tie(path, ok) = join_real(path, read_link(newpath), seen);
    if (!ok) return {pjoin(path, rest), false};
    seen[newpath] = path;
  }
  return {path, true};
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::close() {
  int fd = release();
  // Returns true when nothing was open. Otherwise the result tells whether close succeeded, so
  // write errors reported by close are not lost.
  return fd < 0 || ::close(fd) == 0;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // For example ("a", "b") gives "a/b", ("/", "b") gives "/b", and ("", "b") gives "b".
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string dir_name(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // "/x" gives "/", "a/b" gives "a", and "x" gives an empty string.
  return std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
}

bool folds_case(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  auto has_letter = [](const std::string& n) {
    return std::any_of(n.begin(), n.end(),
                       [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
  };
  // The entries "." and ".." have no letters, so the first real name with an ASCII letter is used.
  // A folder with none answers false.
  auto named = std::find_if(names.begin(), names.end(), has_letter);
  if (named == names.end()) return false;
  std::string swapped = *named;
  for (char& c : swapped) {
    const auto u = static_cast<unsigned char>(c);
    // Only ASCII letters swap case. For example "Photos" becomes "pHOTOS", and bytes of multi-byte
    // characters stay as they are.
    if (u < 0x80) c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  // The other spelling names something, yet is not an entry of its own. (Inode numbers cannot
  // tell: a FUSE file system may number each spelling apart.)
  struct stat st {};
  return ::lstat(join_path(dir, swapped).c_str(), &st) == 0 &&
         std::find(names.begin(), names.end(), swapped) == names.end();
}

bool stays_inside(std::string_view rel) {
  // The check is purely textual: empty, absolute, NUL-bearing or any ".." step fails. For example
  // "a/../b" is false, while "a/./b" and "a//b" are true.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view step =
        rel.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (step == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string real_path(const std::string& path) {
  const std::string start =
      (!path.empty() && path.front() == '/') ? path : pjoin(current_dir(), path);
  std::map<std::string, std::optional<std::string>> seen;
  return normalize_abs(join_real("", start, seen).first);
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is missing counts as not existing; is_symlink uses
  // lstat to see the link itself.
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, path);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void make_dirs(const std::string& path, unsigned mode) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) throw_errno(ENOENT, path);
  if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0) return;
  int err = errno;
  // ENOENT means a parent is missing, so parents are made first and the mkdir retried. For
  // "/a/b/c" with only "/a", this makes "/a/b", then "/a/b/c". A single relative name has an empty
  // head and throws.
  if (err == ENOENT) {
    const auto [head, tail] = psplit(p);
    if (!head.empty() && head != p) {
      make_dirs(head, mode);
      if (::mkdir(p.c_str(), static_cast<mode_t>(mode)) == 0) return;
      err = errno;
    }
  }
  // Already there (perhaps made by another thread just now) is fine when it is a folder.
  if (err == EEXIST && is_dir(p)) return;
  throw_errno(err, path);
}

double stat_mtime(const struct stat& st) {
#if defined(__APPLE__)
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  // Whole seconds plus nanoseconds as a fraction; the stat field holding them has a different name
  // on Apple systems.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would loop forever, so it fails with errno set for the caller to
      // report.
      if (n == 0) errno = EIO;  // no progress: report it rather than spin
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void write_file_whole(const std::string& path, std::string_view content) {
  make_dirs(dir_name(path), 0755);
  // This process's own temporary name, so that two writers never share one.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::system_error(errno, std::generic_category(), tmp);
  // close is checked too, since some write errors only show there. errno is saved before unlink,
  // which may change it.
  if (!write_all(fd.get(), content) || !fd.close()) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), tmp);
  }
  // The temporary file lives in the target's folder, so rename replaces the target in one step and
  // readers never see a partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), path);
  }
}

std::optional<DiskSpace> disk_space(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  const auto frag = static_cast<std::int64_t>(vfs.f_frsize);
  // Total is f_blocks and free is f_bavail (the space open to unprivileged users), each in units
  // of f_frsize bytes.
  return DiskSpace{static_cast<std::int64_t>(vfs.f_blocks) * frag,
                   static_cast<std::int64_t>(vfs.f_bavail) * frag};
}

std::string login_name() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The entry for the effective user is tried first, then USER; with neither, the result is an
  // empty string.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_name && *found->pw_name)
    return found->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "";
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  throw std::runtime_error(
      "cannot find the home folder: HOME is not set and the user has no entry");
}

std::string program_dir() {
  // This needs the Linux /proc file system, and read_link throws where it is missing. An
  // executable at "/prog" gives "/".
  const std::string exe = read_link("/proc/self/exe");
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace orrery

namespace orrery {

std::size_t remove_files_below(const std::string& root,
                               const std::function<bool(std::string_view name)>& match) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW makes a root that is a symbolic link fail to open, so nothing is removed and the
  // result is 0.
  UniqueFd top(::open(root.c_str(), kDir));
  struct stat top_st {};
  if (!top || ::fstat(top.get(), &top_st) != 0) return 0;
  std::size_t removed = 0;
  std::vector<UniqueFd> stack;
  stack.push_back(std::move(top));
  while (!stack.empty()) {
    UniqueFd dir = std::move(stack.back());
    stack.pop_back();
    // fdopendir takes the descriptor it is given, and closedir closes it, so a duplicate is listed
    // while dir stays open for fstatat, openat and unlinkat.
    const int listing = ::dup(dir.get());
    if (listing < 0) continue;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    // Names are gathered before any are touched, so removals do not disturb the listing.
    for (const auto& name : names) {
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Folders are entered only on the root's device and through O_NOFOLLOW, so the walk follows
      // no links and does not cross mount points.
      if (S_ISDIR(st.st_mode) && st.st_dev == top_st.st_dev) {
        UniqueFd sub(::openat(dir.get(), name.c_str(), kDir));
        if (sub) stack.push_back(std::move(sub));
      } else if (S_ISREG(st.st_mode) && match(name) &&
                 ::unlinkat(dir.get(), name.c_str(), 0) == 0) {
        // Only regular files whose name matches and whose unlink succeeds are counted. Folders
        // themselves are never removed.
        ++removed;
      }
    }
  }
  return removed;
}

}  // namespace orrery
