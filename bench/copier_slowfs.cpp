// A FUSE pass-through whose writes go at a fixed speed, standing for a slow backup drive in the
// copier benchmark: every write waits for its turn on one simulated device, so the file system
// never takes more than the given megabytes per second, however many threads write to it.
// Reads are not slowed. A flush (fsync of a file or folder) holds the device for a fixed time
// on top, as a USB hard drive's cache flush does.
//
//   copier_slowfs <backing folder> <mount point> <MB/s> [ms per flush]
//                                                     (unmount with fusermount3 -u)
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string g_backing;
double g_bytes_per_second = 0;
std::mutex g_device_mu;
std::chrono::steady_clock::time_point g_device_free;  // guarded by g_device_mu
double g_flush_seconds = 0;

std::string real(const char* path) {
  return g_backing + path;
}

int err(int r) {
  return r < 0 ? -errno : r;
}

// Waits for the simulated device to be busy for `seconds` after what it already has to do.
void occupy(double seconds) {
  using namespace std::chrono;
  steady_clock::time_point done;
  {
    std::lock_guard g(g_device_mu);
    const auto start = std::max(steady_clock::now(), g_device_free);
    g_device_free = start + duration_cast<steady_clock::duration>(duration<double>(seconds));
    done = g_device_free;
  }
  std::this_thread::sleep_until(done);
}

// Waits for the simulated device to take `n` bytes.
void throttle(std::size_t n) {
  occupy(static_cast<double>(n) / g_bytes_per_second);
}

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi) return err(::fstat(static_cast<int>(fi->fh), st));
  return err(::lstat(real(path).c_str(), st));
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
  DIR* d = ::opendir(real(path).c_str());
  if (!d) return -errno;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  ::closedir(d);
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  return err(::mkdir(real(path).c_str(), mode));
}
int op_unlink(const char* path) {
  return err(::unlink(real(path).c_str()));
}
int op_rmdir(const char* path) {
  return err(::rmdir(real(path).c_str()));
}
int op_symlink(const char* to, const char* path) {
  return err(::symlink(to, real(path).c_str()));
}
int op_readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}
int op_link(const char* from, const char* to) {
  return err(::link(real(from).c_str(), real(to).c_str()));
}
int op_rename(const char* from, const char* to, unsigned int flags) {
  return err(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}
int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
  return err(::chmod(real(path).c_str(), mode));
}
int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi) return err(::ftruncate(static_cast<int>(fi->fh), size));
  return err(::truncate(real(path).c_str(), size));
}
int op_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  if (fi) return err(::futimens(static_cast<int>(fi->fh), tv));
  return err(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}
int op_open(const char* path, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}
int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  return err(static_cast<int>(::pread(static_cast<int>(fi->fh), buf, size, off)));
}
int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  throttle(size);
  return err(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buf, size, off)));
}
int op_statfs(const char*, struct statvfs* st) {
  return err(::statvfs(g_backing.c_str(), st));
}
int op_release(const char*, fuse_file_info* fi) {
  ::close(static_cast<int>(fi->fh));
  return 0;
}
int op_fsync(const char*, int, fuse_file_info* fi) {
  const int r = err(::fsync(static_cast<int>(fi->fh)));
  if (g_flush_seconds > 0) occupy(g_flush_seconds);
  return r;
}
int op_fsyncdir(const char* path, int, fuse_file_info*) {
  const int fd = ::open(real(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -errno;
  const int r = err(::fsync(fd));
  ::close(fd);
  if (g_flush_seconds > 0) occupy(g_flush_seconds);
  return r;
}
int op_access(const char* path, int mask) {
  return err(::access(real(path).c_str(), mask));
}

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  conn->max_write = 1 << 20;
  conn->max_readahead = 1 << 20;
  cfg->use_ino = 1;
  // Names and attributes are cached as the kernel caches them for a local disk: only the data
  // is slow, and this mount is its only writer.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 1.0;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s <backing folder> <mount point> <MB/s> [ms per flush]\n",
                 argv[0]);
    return 2;
  }
  g_backing = argv[1];
  g_bytes_per_second = std::atof(argv[3]) * 1e6;
  if (argc == 5) g_flush_seconds = std::atof(argv[4]) / 1000;
  if (g_bytes_per_second <= 0) return 2;

  fuse_operations ops{};
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsyncdir;
  ops.readdir = op_readdir;
  ops.init = op_init;
  ops.access = op_access;
  ops.create = op_create;
  ops.utimens = op_utimens;

  // fuse_main mounts, then goes to the background: the caller may use the mount once we return.
  char* fuse_argv[] = {argv[0], argv[2], nullptr};
  return fuse_main(2, fuse_argv, &ops, nullptr);
}
