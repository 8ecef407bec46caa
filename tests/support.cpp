/*
 * Test fixtures: a temporary folder whose removal first gives owner permissions back, an
 * environment variable restored at scope end, and a folder of fake shell tools put in front of
 * PATH that append their calls to one shared file. wait_for polls a predicate until a deadline,
 * without_dac runs a function on a thread stripped of the two capabilities that override file
 * permission checks, and converse talks to a local server over a raw TCP connection. FakeTools is
 * built from TempDir and ScopedEnv, and its member order makes PATH return to its old value before
 * the tools folder is removed.
 */
#include "tests/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace orrery::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp rewrites the trailing XXXXXX inside tmpl's own
  // buffer, so tmpl holds the created path afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orrery-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests take permissions away to provoke refusals; give them back so the removal succeeds.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because fs::permissions follows them and would change a target that may
    // lie outside the folder; every error lands in ec, so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator never visits its starting folder, so the root gets its permissions back
  // separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::sub(const std::string& rel) const {
  return path_ + "/" + rel;
}

std::string TempDir::mkdir(const std::string& rel) const {
  std::string p = sub(rel);
  fs::create_directories(p);
  return p;
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::string p = sub(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p);
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value is kept so the destructor can restore it, or unset the variable when there
  // was none.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FakeTools::FakeTools() {
  const char* old = std::getenv("PATH");
  // PATH becomes the tools folder first, then the old PATH, or /usr/bin:/bin when PATH was unset.
  path_.emplace("PATH", dir_.path() + ":" + (old ? old : "/usr/bin:/bin"));
}

void FakeTools::add(const std::string& name, const std::string& body) {
  // log_call appends one line to .calls: the basename of its first argument, then the remaining
  // arguments joined by spaces; a tool run as /x/launchctl bootout gui/501/a logs "launchctl
  // bootout gui/501/a".
  std::string script =
      "#!/bin/sh\nlog_call() { echo \"$(basename \"$1\") $(shift; echo \"$@\")\" >> '" +
      dir_.path() + "/.calls'; }\n" + body + "\n";
  std::string p = dir_.write(name, script);
  ::chmod(p.c_str(), 0755);
}

std::string FakeTools::calls() const {
  return slurp(dir_.path() + "/.calls");
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool is_root() {
  return ::geteuid() == 0;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
              std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (pred()) return true;
    // After the deadline the predicate is asked once more, so a condition that came true during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(every);
  }
}

bool without_dac(const std::string& probe, const std::function<void()>& fn) {
  bool dropped = false;
  std::exception_ptr error;
  std::thread t([&] {
    // The capability bits are cleared on this new thread only; if capset fails, the probe below
    // notices, since it can still be opened.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &hdr, data) == 0) {
      data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
      ::syscall(SYS_capset, &hdr, data);
    }
    // The probe folder has no permissions, so opening it succeeds only while some capability still
    // overrides them; then fn is not run and false is returned.
    int fd = ::open(probe.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    dropped = true;
    try {
      fn();
    } catch (...) {
      // An exception from fn is carried out of the thread and rethrown on the caller's thread
      // after join.
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
  return dropped;
}

std::string converse(int port, const std::string& bytes, const std::string& later) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // A 20-second receive timeout ends the loop when the server never closes the connection; recv
  // then returns -1.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  bool sent_later = later.empty();
  for (;;) {
    // The first answer's head is complete once a blank line, \r\n\r\n, has arrived; only then is
    // later sent, and only once.
    if (!sent_later && got.find("\r\n\r\n") != std::string::npos) {
      ::send(fd, later.data(), later.size(), MSG_NOSIGNAL);
      sent_later = true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed and a negative value means an error or the timeout; either ends
    // the read, and what arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace orrery::test
