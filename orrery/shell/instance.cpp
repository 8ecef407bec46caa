/*
 * Keeps one process per data folder and lets a second start talk to the first. InstanceLock::take
 * tries a non-blocking exclusive flock on the lock file; on success it writes "pid kind" into the
 * file, and on failure it reads that line back for the caller. The holder then builds a
 * CommandListener, which binds the socket beside the lock and serves one connection at a time on
 * its own thread, each one line in and one line out, until its destructor writes to the wake pipe.
 * send_command is the other end: it retries connecting until its deadline and reads the single
 * answer line.
 */
#include "orrery/shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "orrery/platform/native.h"

namespace orrery {
namespace {

using Clock = std::chrono::steady_clock;

// errno is read when the exception is built, so a caller can set it first, as the listener does
// with ENAMETOOLONG.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The socket's address; nullopt when the path does not fit one (the folder lies too deep).
std::optional<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline already past gives 0, which makes poll return at once; a negative timeout would
  // make it wait without end.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads up to a line feed (not kept), the peer's end, or the deadline; at most 256 bytes.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  // The cap is checked before each read, and a read adds up to 64 bytes, so a line feed found in
  // the final read is still honoured (250 bytes plus 64 makes 314); with no line feed by then,
  // nullopt.
  while (line.size() < 256) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error throws away any partial line.
    if (ready <= 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // On end of stream or a failed read, the bytes so far count as the line even without a line
    // feed; nothing read gives nullopt.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    line.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = line.find('\n');
    // Anything after the first line feed in the same read is dropped.
    if (end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

void send_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL: a peer that went away must not end this process with SIGPIPE.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A failed send gives up silently; the caller only learns of it when no answer comes.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Compares the peer's user with this process's effective user; if the credentials cannot be
// fetched, the peer counts as a different user.
bool same_user(int conn) {
#ifdef SO_PEERCRED
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(conn, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::string& dir, const std::string& kind,
                                                 InstanceHolder* holder) {
  make_dirs(dir, 0700);
  const std::string path = join_path(dir, INSTANCE_LOCK_FILE);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) fail(path);
  // Only EINTR repeats the attempt; EWOULDBLOCK means another process holds the lock, and anything
  // else throws.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail(path);
    if (holder) {
      *holder = InstanceHolder{};
      char buf[128] = {};
      // Reads at most 127 bytes, so the zeroed last byte always ends the string for sscanf.
      const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
      if (n > 0) {
        long pid = 0;
        char what[32] = {};
        // A file holding "1234 app" gives pid 1234 and kind "app"; a number alone leaves `what`
        // empty, and so kind is empty.
        if (std::sscanf(buf, "%ld %31s", &pid, what) >= 1) holder->pid = static_cast<pid_t>(pid);
        holder->kind = what;
      }
    }
    return nullptr;
  }
  // The truncate comes first so a shorter line cannot leave the tail of a longer earlier one, as
  // "12 app" written over "12345 terminal" would.
  const std::string who = std::to_string(::getpid()) + " " + kind + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), who.data(), who.size(), 0) < 0)
    fail(path);
  // The descriptor stays open inside the object, and the flock lasts as long as it does.
  return std::unique_ptr<InstanceLock>(new InstanceLock(dir, std::move(fd)));
}

CommandListener::CommandListener(const std::string& dir,
                                 std::function<std::string(const std::string&)> handle)
    : path_(join_path(dir, INSTANCE_SOCKET_FILE)), handle_(std::move(handle)) {
  const std::optional<sockaddr_un> addr = socket_address(path_);
  if (!addr) {
    errno = ENAMETOOLONG;
    fail(path_);
  }
  listen_fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_) fail("socket");
  ::unlink(path_.c_str());  // left by a holder that ended without removing it
  if (::bind(listen_fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    fail(path_);
  ::chmod(path_.c_str(), 0600);
  // Up to 8 connections can wait while one is being served.
  if (::listen(listen_fd_.get(), 8) != 0) fail(path_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) fail("pipe");
  wake_read_ = UniqueFd(wake[0]);
  wake_write_ = UniqueFd(wake[1]);
  // The thread starts last, once every descriptor it polls is open.
  thread_ = std::thread([this] { run(); });
}

CommandListener::~CommandListener() {
  const char byte = 0;
  // The byte is retried only on EINTR; join then waits for any connection being served, including
  // its read of up to two seconds.
  while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::unlink(path_.c_str());
}

void CommandListener::run() {
  set_thread_name("instance");
  for (;;) {
    // Slot 1 is checked first, so a wake ends the loop even when a connection is waiting.
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure ends the thread quietly; the destructor's join still returns.
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are served one after another on this thread; each is closed when `conn` goes out
    // of scope, after the answer is sent.
    if (conn) serve(conn.get());
  }
}

void CommandListener::serve(int conn) {
  // A connection from another user is closed without a reply.
  if (!same_user(conn)) return;
  // A caller that says nothing may not hold the next one up for long.
  const std::optional<std::string> command =
      read_line(conn, Clock::now() + std::chrono::seconds(2));
  if (!command) return;
  send_line(conn, handle_(*command));
}

std::optional<std::string> send_command(const std::string& dir, const std::string& command,
                                        double seconds) {
  const std::optional<sockaddr_un> addr = socket_address(join_path(dir, INSTANCE_SOCKET_FILE));
  // A path that does not fit the address fails at once, with no retry.
  if (!addr) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      send_line(fd.get(), command);
      // The answer may take as long as the caller allows, and at least a moment.
      return read_line(fd.get(), std::max(deadline, Clock::now() + std::chrono::seconds(2)));
    }
    // Not listening yet (still starting) or a socket left by an earlier run: try again soon.
    if (Clock::now() >= deadline) return std::nullopt;
    // Since the deadline is checked only after a failed connect, even `seconds` of 0 makes one
    // attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace orrery
