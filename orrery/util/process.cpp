#include "orrery/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "orrery/util/fs.h"

extern char** environ;

namespace orrery {
namespace {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

// Both ends close-on-exec, so a program started by another thread at the same moment cannot
// inherit them and hold our end of the pipe open.
int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The shell's rule: a name with a "/" is used as it is, otherwise the first executable regular
// file of that name in a PATH folder (an empty entry is the current folder). Returns 0 or errno.
int find_program(const std::string& name, std::string& found) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    found = name;
    return 0;
  }
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  int err = ENOENT;
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        found = candidate;
        return 0;
      }
      err = EACCES;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return err;
}

// Keeps SIGPIPE from killing the process when the child closes its standard input before we
// finished writing: the signal is blocked in this thread while it runs, and one we caused is
// taken off the thread's pending set before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      struct timespec zero = {0, 0};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&a_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawn_file_actions_t a_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&a_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&a_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &a_; }
  bool ok() const { return ok_; }

 private:
  posix_spawnattr_t a_;
  bool ok_ = false;
};

// Reads what is available without blocking. Returns false at end of file or on an error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// True once the child has ended; it stays a zombie (its process group id stays taken) until
// we reap it.
bool has_exited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;  // reaped by someone else: nothing left to wait for
  return info.si_pid == pid;
}

std::string format_seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// The program to start and its arguments: argv[0] found on PATH here, so that a missing program
// is reported as not started even when it would run under `nice`. Returns 0 or errno.
int resolve_command(const std::vector<std::string>& argv, const ProcessOptions& options,
                    std::string& program, std::vector<std::string>& args) {
  if (int err = find_program(argv[0], program)) return err;
  if (!options.nice) {
    args = argv;
    return 0;
  }
  std::string nice_path;
  if (int err = find_program("nice", nice_path)) return err;
  args = {"nice", "-n", std::to_string(*options.nice), program};
  args.insert(args.end(), argv.begin() + 1, argv.end());
  program = nice_path;
  return 0;
}

// Starts `program` in a process group of its own with a clean signal mask and default
// dispositions; descriptors from 3 up are closed in the child. Returns 0 or errno.
int spawn_in_own_group(const std::string& program, std::vector<char*>& cargv, SpawnActions& actions,
                       SpawnAttr& attr, pid_t& pid) {
  // Descriptors opened elsewhere without O_CLOEXEC must not leak into the tool either.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  return ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), cargv.data(), environ);
}

// A started child and our ends of its pipes (standard input only when input is given).
struct Child {
  pid_t pid = -1;
  Fd in, out, err;
};

// Starts the program in a process group of its own (so a time-out can kill everything it
// started), with a clean signal mask, default dispositions, no inherited descriptors and
// /dev/null as standard input unless input is given. Returns 0 or errno.
int spawn_child(const std::string& program, std::vector<std::string>& args, bool with_input,
                Child& child) {
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  Pipe out, err, in;
  int e = make_pipe(out);
  if (!e) e = make_pipe(err);
  if (!e && with_input) e = make_pipe(in);
  if (e) return e;

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  if (with_input)
    ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), 0);
  else
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
  e = spawn_in_own_group(program, cargv, actions, attr, child.pid);
  if (e) return e;
  child.out = std::move(out.read);
  child.err = std::move(err.read);
  child.in = std::move(in.write);
  set_nonblocking(child.out.get());
  set_nonblocking(child.err.get());
  if (child.in) set_nonblocking(child.in.get());
  return 0;
}

// Offers the rest of `input` to the child's standard input without blocking; closes it when
// all is written or the child reads no more.
void feed_input(Child& child, const std::string& input, size_t& written, SigpipeGuard& sigpipe) {
  while (written < input.size()) {
    ssize_t w = ::write(child.in.get(), input.data() + written, input.size() - written);
    if (w > 0) {
      written += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      if (w < 0 && errno == EPIPE) sigpipe.raised();
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      written = input.size();  // the child does not read any more: stop offering
    }
  }
  if (written >= input.size()) child.in.reset();
}

// Feeds the input and collects the output until the child has exited and closed its output,
// or the time is up (result.timed_out), or polling fails (result.error).
void exchange(Child& child, const ProcessOptions& options, SigpipeGuard& sigpipe,
              ProcessResult& result) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  const std::string input = options.input.value_or("");
  size_t written = 0;
  if (child.in && input.empty()) child.in.reset();

  using clock = std::chrono::steady_clock;
  const bool has_deadline = options.timeout_seconds > 0;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                         has_deadline ? std::min(options.timeout_seconds, 1e9) : 0));
  bool exited = false;

  while (true) {
    if (!exited) exited = has_exited(child.pid);
    if (exited && !child.out && !child.err) return;

    int wait_ms = -1;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        return;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    // Without a pidfd the exit is noticed by checking every few milliseconds.
    if (!exited && !pidfd && (wait_ms < 0 || wait_ms > 20)) wait_ms = 20;

    struct pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    auto add = [&](int fd, short events) {
      fds[n] = {fd, events, 0};
      return n++;
    };
    if (child.out) i_out = add(child.out.get(), POLLIN);
    if (child.err) i_err = add(child.err.get(), POLLIN);
    if (child.in) i_in = add(child.in.get(), POLLOUT);
    if (!exited && pidfd) i_pid = add(pidfd.get(), POLLIN);
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      result.error = errno_text(errno);
      return;
    }
    if (i_out >= 0 && fds[i_out].revents && !drain(child.out.get(), result.out)) child.out.reset();
    if (i_err >= 0 && fds[i_err].revents && !drain(child.err.get(), result.err)) child.err.reset();
    if (i_in >= 0 && fds[i_in].revents) feed_input(child, input, written, sigpipe);
    if (i_pid >= 0 && fds[i_pid].revents) exited = has_exited(child.pid);
  }
}

// Kills a child whose time is up (or whose output could not be read), then waits for it and
// records how it ended.
void finish(Child& child, const ProcessOptions& options, ProcessResult& result) {
  const bool loop_failed = !result.error.empty();
  if (result.timed_out || loop_failed) {
    // The child is not reaped yet, so its process group id cannot have been reused.
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    if (child.out) drain(child.out.get(), result.out);
    if (child.err) drain(child.err.get(), result.err);
  }
  child.out.reset();
  child.err.reset();
  child.in.reset();

  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(child.pid, &status, 0);
  } while (w < 0 && errno == EINTR);

  if (result.timed_out) {
    result.exit_code = -1;
    result.error = "timed out after " + format_seconds(options.timeout_seconds) + " seconds";
  } else if (w == child.pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (w == child.pid && WIFSIGNALED(status)) {
    result.exit_code = -1;
    if (!loop_failed) result.error = "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (!loop_failed) {
    result.exit_code = -1;
    result.error = errno_text(w < 0 ? errno : ECHILD);
  }
}

}  // namespace

int start_process(const std::vector<std::string>& argv, const ProcessOptions& options, int stdio,
                  pid_t& pid) {
  std::string program;
  std::vector<std::string> args;
  if (argv.empty()) return EINVAL;
  if (int e = resolve_command(argv, options, program, args)) return e;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return ENOMEM;
  ::posix_spawn_file_actions_adddup2(actions.get(), stdio, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), stdio, 1);
  ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  return spawn_in_own_group(program, cargv, actions, attr, pid);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  std::string program;
  std::vector<std::string> args;
  int e = argv.empty() ? EINVAL : resolve_command(argv, options, program, args);
  SigpipeGuard sigpipe;
  Child child;
  if (!e) e = spawn_child(program, args, options.input.has_value(), child);
  if (e) {
    result.error = errno_text(e);
    return result;
  }
  result.started = true;
  exchange(child, options, sigpipe, result);
  finish(child, options, result);
  return result;
}

}  // namespace orrery
