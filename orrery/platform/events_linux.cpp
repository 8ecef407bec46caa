// The event source on Linux: inotify has no recursive mode, so every folder below a registered
// one gets a watch of its own. Folders that appear are watched at once and then listed, because
// whatever was created in them before their watch took effect has no event; the two halves of a
// rename are paired by their cookie; a half left without partner after a short wait is an item
// that crossed the edge of the watched folders.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orrery/platform/events.h"
#include "orrery/platform/native.h"
#include "orrery/util/fs.h"

namespace orrery {
namespace {

// Changes of content arrive as IN_CLOSE_WRITE, not as every IN_MODIFY; IN_ATTRIB brings times
// set after a copy. IN_EXCL_UNLINK keeps files already deleted but still open quiet.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DONT_FOLLOW | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// The kernel queues both halves of a rename together; a first half still alone this long after
// the queue went quiet has no second half.
constexpr auto kPairWait = std::chrono::milliseconds(50);

constexpr std::size_t kReadBuffer = 256 * 1024;

// True when `path` is `folder` or lies below it.
bool under(std::string_view path, std::string_view folder) {
  if (folder == "/") return !path.empty() && path.front() == '/';
  if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string strip_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string read_proc_number(const char* path) {
  try {
    std::string s = read_file(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  } catch (...) {
    return "?";
  }
}

class InotifySource final : public EventSource {
 public:
  InotifySource() {
    fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "inotify_init1");
    wake_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
  }

  ~InotifySource() override { stop(); }

  std::int64_t schedule(std::shared_ptr<FsEventHandler> handler,
                        const std::string& folder) override {
    std::string root = strip_slashes(folder);
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
      throw std::system_error(errno, std::generic_category(), root);
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), root);
    std::int64_t handle;
    {
      std::lock_guard g(mu_);
      handle = next_handle_++;
      roots_[handle] = Root{root, std::move(handler)};
      if (add_watch_locked(root, st.st_dev) < 0) {
        int err = errno;
        roots_.erase(handle);
        if (err == ENOSPC) log_limit_locked(root);
        throw std::system_error(err, std::generic_category(), root);
      }
    }
    add_tree(root, st.st_dev, /*report=*/nullptr, /*skip_first=*/true);
    return handle;
  }

  void unschedule(std::int64_t handle) override {
    std::lock_guard g(mu_);
    if (!roots_.erase(handle)) return;
    for (auto it = wds_.begin(); it != wds_.end();) {
      auto& r = it->second.roots;
      r.erase(std::remove(r.begin(), r.end(), handle), r.end());
      if (r.empty()) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void start() override {
    std::lock_guard g(run_mu_);
    if (thread_.joinable()) return;
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
    stopping_ = false;
    thread_ = std::thread([this] {
      set_thread_name("fs-events");
      run();
    });
  }

  void stop() override {
    std::lock_guard g(run_mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  void set_log(std::function<void(std::string_view)> log) override {
    std::lock_guard g(mu_);
    log_ = std::move(log);
  }

 private:
  struct Root {
    std::string path;
    std::shared_ptr<FsEventHandler> handler;
  };
  struct Watch {
    std::string path;
    dev_t dev = 0;
    std::vector<std::int64_t> roots;  // every registered folder this one lies in
  };
  // The first half of a rename, waiting for its second.
  struct MoveFrom {
    std::string path;
    bool dir = false;
    std::vector<std::int64_t> roots;
    std::chrono::steady_clock::time_point at;
  };
  using Handlers = std::vector<std::shared_ptr<FsEventHandler>>;

  std::vector<std::int64_t> roots_of_locked(const std::string& path) const {
    std::vector<std::int64_t> out;
    for (auto& [h, r] : roots_)
      if (under(path, r.path)) out.push_back(h);
    return out;
  }

  // Watches one folder for every registered folder it lies in; -1 (errno set) on failure.
  int add_watch_locked(const std::string& path, dev_t dev) {
    int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kMask);
    if (wd < 0) return -1;
    auto& w = wds_[wd];
    w.path = path;
    w.dev = dev;
    w.roots = roots_of_locked(path);
    return wd;
  }

  void log_limit_locked(const std::string& folder) {
    if (limit_logged_ || !log_) return;
    limit_logged_ = true;
    std::string limit = read_proc_number("/proc/sys/fs/inotify/max_user_watches");
    std::string suggest = "524288";
    try {
      suggest = std::to_string(std::max<long long>(std::stoll(limit) * 2, 524288));
    } catch (...) {
    }
    log_("watch limit reached: the system allows " + limit +
         " inotify watches (/proc/sys/fs/inotify/max_user_watches); changes below " + folder +
         " are not all seen live and are caught up when the drive is indexed. Raise the limit, "
         "e.g. sysctl fs.inotify.max_user_watches=" +
         suggest);
  }

  // Watches every folder below `top` on the device `dev`. With `report`, everything else found
  // is added to it as "created": it may have appeared before the folder's watch took effect.
  void add_tree(const std::string& top, dev_t dev, std::vector<FsEvent>* report,
                bool skip_first = false) {
    std::vector<std::string> stack{top};
    bool first = true;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!(first && skip_first)) {
        std::lock_guard g(mu_);
        // A folder that cannot be watched (the limit) is still listed: its files are reported
        // and its subfolders tried.
        if (add_watch_locked(dir, dev) < 0 && errno == ENOSPC) log_limit_locked(dir);
      }
      first = false;
      UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!dfd) continue;
      DIR* d = ::fdopendir(dfd.get());
      if (!d) continue;
      dfd.release();
      std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          is_dir = S_ISDIR(st.st_mode);
          // Another file system mounted below is a drive of its own.
          if (is_dir && st.st_dev != dev) continue;
        }
        std::string path = join_path(dir, name);
        if (is_dir)
          stack.push_back(std::move(path));
        else if (report)
          report->push_back(FsEvent{"created", false, std::move(path), {}});
      }
    }
  }

  // Drops the watches of `folder` and everything below it (it left the watched folders).
  void forget_tree_locked(const std::string& folder) {
    for (auto it = wds_.begin(); it != wds_.end();) {
      if (under(it->second.path, folder)) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = wds_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A folder renamed within the watched folders: its watches and those below follow it.
  void remap_tree_locked(const std::string& from, const std::string& to) {
    std::vector<std::pair<int, std::string>> moved;
    for (auto& [wd, w] : wds_)
      if (under(w.path, from)) moved.emplace_back(wd, to + w.path.substr(from.size()));
    for (auto& [wd, path] : moved) {
      auto& w = wds_[wd];
      w.path = path;
      w.roots = roots_of_locked(path);
    }
  }

  void add_handlers_locked(const std::vector<std::int64_t>& roots, Handlers& out) const {
    for (auto h : roots) {
      auto it = roots_.find(h);
      if (it == roots_.end()) continue;
      if (std::find(out.begin(), out.end(), it->second.handler) == out.end())
        out.push_back(it->second.handler);
    }
  }

  static void deliver(const Handlers& handlers, const FsEvent& e) {
    for (auto& h : handlers) {
      try {
        h->on_any_event(e);
      } catch (...) {
        // A handler's failure is its own; the other handlers and events go on.
      }
    }
  }

  void deliver_all(const Handlers& handlers, const std::vector<FsEvent>& events) {
    for (auto& e : events) deliver(handlers, e);
  }

  // First halves of renames that waited long enough are items moved out.
  void expire_moves(bool all) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = moves_.begin(); it != moves_.end();) {
      if (!all && now - it->second.at < kPairWait) {
        ++it;
        continue;
      }
      MoveFrom m = std::move(it->second);
      it = moves_.erase(it);
      Handlers hs;
      {
        std::lock_guard g(mu_);
        if (m.dir) forget_tree_locked(m.path);
        add_handlers_locked(m.roots, hs);
      }
      deliver(hs, FsEvent{"deleted", m.dir, m.path, {}});
    }
  }

  void handle(const inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      Handlers hs;
      {
        std::lock_guard g(mu_);
        for (auto& [h, r] : roots_)
          if (std::find(hs.begin(), hs.end(), r.handler) == hs.end()) hs.push_back(r.handler);
      }
      for (auto& h : hs) {
        try {
          h->on_events_lost();
        } catch (...) {
        }
      }
      return;
    }
    const bool dir = ev->mask & IN_ISDIR;
    std::string path;
    std::vector<std::int64_t> roots;
    dev_t dev = 0;
    Handlers hs;
    {
      std::lock_guard g(mu_);
      auto it = wds_.find(ev->wd);
      if (it == wds_.end()) return;
      if (ev->mask & IN_IGNORED) {
        wds_.erase(it);
        return;
      }
      path = ev->len ? join_path(it->second.path, ev->name) : it->second.path;
      roots = it->second.roots;
      dev = it->second.dev;
      add_handlers_locked(roots, hs);
    }
    if (!ev->len) return;  // about the watched folder itself; its parent reports it

    if (ev->mask & IN_MOVED_FROM) {
      moves_[ev->cookie] = MoveFrom{path, dir, roots, std::chrono::steady_clock::now()};
      return;
    }
    if (ev->mask & IN_MOVED_TO) {
      auto m = moves_.find(ev->cookie);
      if (m != moves_.end()) {
        MoveFrom from = std::move(m->second);
        moves_.erase(m);
        {
          std::lock_guard g(mu_);
          if (dir) remap_tree_locked(from.path, path);
          add_handlers_locked(from.roots, hs);
        }
        deliver(hs, FsEvent{"moved", dir, from.path, path});
        return;
      }
      if (!dir) {
        deliver(hs, FsEvent{"created", false, path, {}});
        return;
      }
      add_tree(path, dev, nullptr);
      deliver(hs, FsEvent{"moved", true, path, path});
      return;
    }
    if (ev->mask & IN_CREATE) {
      deliver(hs, FsEvent{"created", dir, path, {}});
      if (dir) {
        std::vector<FsEvent> found;
        add_tree(path, dev, &found);
        deliver_all(hs, found);
      }
      return;
    }
    if (ev->mask & IN_DELETE) {
      deliver(hs, FsEvent{"deleted", dir, path, {}});
      return;
    }
    if (!dir && (ev->mask & (IN_CLOSE_WRITE | IN_ATTRIB)))
      deliver(hs, FsEvent{"modified", false, path, {}});
  }

  void run() {
    std::vector<char> buf(kReadBuffer);
    while (!stopping_) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int timeout = moves_.empty() ? -1 : static_cast<int>(kPairWait.count());
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stopping_ || (fds[1].revents & POLLIN)) break;
      if (n == 0) {
        expire_moves(/*all=*/true);
        continue;
      }
      // Drain what is queued now; a rename's halves may straddle two reads.
      for (;;) {
        ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          break;  // EAGAIN: drained
        }
        if (got == 0) break;
        for (ssize_t off = 0; off < got;) {
          auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
          handle(ev);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        if (stopping_) return;
      }
      expire_moves(/*all=*/false);
    }
  }

  std::mutex mu_;  // guards roots_, wds_, next_handle_, log_, limit_logged_
  std::map<std::int64_t, Root> roots_;
  std::unordered_map<int, Watch> wds_;
  std::int64_t next_handle_ = 1;
  std::function<void(std::string_view)> log_;
  bool limit_logged_ = false;

  std::map<std::uint32_t, MoveFrom> moves_;  // the delivery thread's alone

  UniqueFd fd_;
  UniqueFd wake_;
  std::mutex run_mu_;  // serialises start and stop
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<EventSource> make_event_source() {
  return std::make_unique<InotifySource>();
}

}  // namespace orrery
