#include "orrery/copier/dest_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "orrery/copier/copy_io.h"
#include "orrery/platform/native.h"

namespace orrery::copier {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void refuse_link(const std::string& path) {
  throw std::runtime_error(path +
                           " is a link, not a folder: a copy never follows links inside its "
                           "destination. Choose the folder the link points to, or remove it.");
}

std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= rel.size()) {
    const auto slash = rel.find('/', from);
    const std::string part =
        rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return out;
}

// The component `name` of the folder `parent`, opened without following a link; made first
// when missing and `make` is set (true in `*made_it` then).
OpsFd open_component(FileOps& ops, int parent, const std::string& name, const std::string& path,
                     bool make, bool* made_it) {
  for (int attempt = 0;; ++attempt) {
    OpsFd fd(ops, ops.open(parent, name.c_str(), kDirFlags, 0));
    if (fd) return fd;
    const int err = errno;
    if (err == ENOENT && make && attempt < 3) {
      if (ops.mkdir(parent, name.c_str(), 0777) == 0) {
        *made_it = true;
      } else if (errno != EEXIST) {
        throw_sys(errno, path);
      }
      continue;  // made now, or by someone else meanwhile
    }
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      refuse_link(path);
    throw_sys(err, path);
  }
}

}  // namespace

std::pair<std::string, std::string> split_rel(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

DestTree::DestTree(FileOps& ops, std::string root, std::vector<std::string>* made)
    : ops_(ops), root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  fd_ = OpsFd(ops_, ops_.open(AT_FDCWD, "/", kDirFlags, 0));
  if (!fd_) throw_sys(errno, "/");
  std::string at;
  for (const auto& part : components(root_)) {
    at += "/" + part;
    bool made_it = false;
    OpsFd next = open_component(ops_, fd_.get(), part, at, made != nullptr, &made_it);
    if (made_it) made->push_back(at);
    fd_ = std::move(next);
  }
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_sys(errno, root_);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mount_ = mount_of(fd_.get());
}

std::string DestTree::path(const std::string& rel) const {
  if (rel.empty()) return root_;
  return (root_ == "/" ? "" : root_) + "/" + rel;
}

OpsFd DestTree::open_dir(const std::string& rel_dir, std::vector<std::string>* made) const {
  // The root again, by its name, and only when it is still the folder first opened: a drive
  // ejected since leaves a bare mount point under that name.
  OpsFd dir(ops_, ops_.open(AT_FDCWD, root_.c_str(), kDirFlags, 0));
  if (!dir) throw_sys(errno, root_);
  struct stat now {};
  if (::fstat(dir.get(), &now) != 0) throw_sys(errno, root_);
  if (now.st_dev != dev_ || now.st_ino != ino_) throw_sys(ENODEV, root_);
  std::string rel;
  for (const auto& part : components(rel_dir)) {
    rel += (rel.empty() ? "" : "/") + part;
    const std::string at = path(rel);
    bool made_it = false;
    OpsFd next = open_component(ops_, dir.get(), part, at, made != nullptr, &made_it);
    if (made_it) made->push_back(rel);
    // Another file system mounted here, or a folder of this one bound here, is not the
    // destination's: its files are neither copies nor a place for them.
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw_sys(errno, at);
    const auto mount = mount_of(next.get());
    if (st.st_dev != dev_ || (mount && mount_ && *mount != *mount_))
      throw std::runtime_error(at +
                               " is a mount point of another file system or folder: a copy "
                               "never leaves its destination's drive. Choose another folder.");
    dir = std::move(next);
  }
  return dir;
}

int DirCache::get(const std::string& rel_dir, std::vector<std::string>* made) {
  if (!fd_ || rel_ != rel_dir) {
    fd_ = tree_->open_dir(rel_dir, made);
    rel_ = rel_dir;
  }
  return fd_.get();
}

}  // namespace orrery::copier
