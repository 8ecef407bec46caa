// File-system helpers over POSIX calls. Paths are absolute or relative UTF-8-ish byte strings as
// the system gives them; nothing here follows a symbolic link unless it says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace orrery {

// Owns one file descriptor and closes it at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  // Closes now and reports whether the close succeeded (a late write error shows up here).
  bool close();

 private:
  int fd_ = -1;
};

// Joins with one "/" (none added when `dir` already ends with one).
std::string join_path(std::string_view dir, std::string_view name);
// The part after the last "/" (the whole path without one).
std::string_view base_name(std::string_view path);
// The part before the last "/": "" without one, "/" for a name right below the root. For a
// drive-relative path, its folder ("" at the drive's top).
std::string dir_name(std::string_view path);
// Whether the file system holding the folder compares names without case: a name of one of its
// entries with the case of its letters swapped names a file, though no entry is called so. False
// when no entry has a letter in its name, or the folder cannot be read.
bool folds_case(const std::string& dir);
// A relative path that stays below the folder it is joined to: not empty, not absolute, no ".."
// step and no NUL, so that outside input cannot name anything else.
bool stays_inside(std::string_view rel);

// The path with every symbolic link resolved (like Python's os.path.realpath: the missing tail
// of a path is kept as it is).
std::string real_path(const std::string& path);

// The modification time of a `stat` answer, in seconds since the epoch with fraction.
double stat_mtime(const struct stat& st);

bool is_dir(const std::string& path);       // follows links
bool is_file(const std::string& path);      // follows links
bool is_symlink(const std::string& path);   // does not follow
bool path_exists(const std::string& path);  // follows links

// Reads a whole file; throws std::system_error (with the path) on failure.
std::string read_file(const std::string& path);

// Creates a folder and its missing parents with the given mode; throws std::system_error.
void make_dirs(const std::string& path, unsigned mode = 0777);

// Writes all of `data` to `fd`, going on after interruptions and short writes. False, with
// errno set, when the system refuses part of it.
bool write_all(int fd, std::string_view data);

// Writes the file whole: a temporary file beside it, renamed over it, so that a reader meets
// the old content or the new, never a part. Makes the missing folders; throws
// std::system_error (with the path) on failure, leaving no temporary file behind.
void write_file_whole(const std::string& path, std::string_view content);

// Removes the regular files below the folder `root` whose name `match` accepts, opening each
// folder relative to its parent: links are never followed and other file systems never
// entered. Answers how many went; folders that cannot be read are passed over.
std::size_t remove_files_below(const std::string& root,
                               const std::function<bool(std::string_view name)>& match);

// Capacity and the space an ordinary user may still fill, in bytes, from statvfs.
struct DiskSpace {
  std::int64_t total = 0;
  std::int64_t free = 0;
};
std::optional<DiskSpace> disk_space(const std::string& path);

// The login name of the effective user (password database), else $USER, else "".
std::string login_name();

// The user's home folder ($HOME, else the password database).
std::string home_dir();

// The folder that holds the running program.
std::string program_dir();

}  // namespace orrery
