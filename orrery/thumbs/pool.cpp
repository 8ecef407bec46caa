#include "orrery/thumbs/pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "orrery/thumbs/helper/protocol.h"
#include "orrery/util/process.h"

namespace orrery {

namespace proto = thumb_protocol;
using Clock = std::chrono::steady_clock;

HelperPool::HelperPool(std::string helper, Options options)
    : helper_(std::move(helper)), options_(options) {}

HelperPool::~HelperPool() {
  std::vector<std::unique_ptr<Helper>> idle;
  {
    MutexLock lk(mu_);
    idle.swap(idle_);
  }
  for (auto& h : idle) end(*h);
}

std::vector<pid_t> HelperPool::idle_pids() {
  MutexLock lk(mu_);
  std::vector<pid_t> out;
  for (auto& h : idle_) out.push_back(h->pid);
  return out;
}

std::unique_ptr<HelperPool::Helper> HelperPool::start_helper() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  UniqueFd ours(fds[0]), theirs(fds[1]);
  auto h = std::make_unique<Helper>();
  ProcessOptions opts;
  opts.nice = options_.nice;
  if (start_process({helper_, "--serve"}, opts, theirs.get(), h->pid) != 0) return nullptr;
  h->io = std::move(ours);
  ++started_;
  return h;
}

void HelperPool::end(Helper& h) {
  h.io.reset();
  if (h.pid <= 0) return;
  // Not reaped yet, so neither the id nor the group can belong to anyone else.
  ::kill(-h.pid, SIGKILL);
  ::kill(h.pid, SIGKILL);
  while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  h.pid = -1;
}

HelperPool::Outcome HelperPool::ask(Helper& h, const std::string& request,
                                    std::optional<Clock::time_point> deadline) {
  // A helper that died while idle has not seen the picture (its threads may still be ending, so
  // the socket can look open for a moment).
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == h.pid)
    return Outcome::unsent;
  // MSG_NOSIGNAL: nor must it take us down with SIGPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t w =
        ::send(h.io.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Outcome::unsent;
    sent += static_cast<std::size_t>(w);
  }
  std::string answer;
  while (true) {
    if (answer.size() >= 4) {
      const std::uint32_t n =
          proto::frame_length(reinterpret_cast<const unsigned char*>(answer.data()));
      if (n > proto::MAX_FRAME) return Outcome::lost;
      if (answer.size() >= 4 + static_cast<std::size_t>(n)) {
        // One request, one answer: anything more is a helper gone wrong.
        if (answer.size() > 4 + static_cast<std::size_t>(n)) return Outcome::lost;
        return answer.compare(4, std::string::npos, proto::OK) == 0 ? Outcome::made
                                                                    : Outcome::failed;
      }
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Outcome::lost;
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    struct pollfd p = {h.io.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Outcome::lost;
    if (rc == 0) continue;  // the deadline is checked above
    char buf[4096];
    const ssize_t r = ::recv(h.io.get(), buf, sizeof buf, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return Outcome::lost;  // crashed, or ended itself
    answer.append(buf, static_cast<std::size_t>(r));
  }
}

bool HelperPool::make(const std::string& src, const std::string& ext, const std::string& out,
                      double timeout_seconds) {
  std::optional<Clock::time_point> deadline;
  if (timeout_seconds > 0)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::min(timeout_seconds, 1e9)));
  // A helper that died while it waited for work never saw the picture: a fresh one gets it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Helper> h;
    {
      MutexLock lk(mu_);
      while (idle_.empty() && taken_ >= std::max(options_.size, 1)) {
        if (!deadline) {
          cv_.wait(lk);
        } else if (!cv_.wait_until(lk, *deadline) && idle_.empty() &&
                   taken_ >= std::max(options_.size, 1)) {
          return false;
        }
      }
      if (!idle_.empty()) {
        h = std::move(idle_.back());
        idle_.pop_back();
      }
      ++taken_;
    }
    const bool fresh = !h;
    if (fresh) h = start_helper();

    Outcome outcome = Outcome::unsent;
    if (h) {
      proto::Request req{src, out, ext, 0};
      if (deadline)
        req.seconds =
            std::max(std::chrono::duration<double>(*deadline - Clock::now()).count(), 0.001);
      outcome = ask(*h, proto::frame(proto::encode(req)), deadline);
      ++h->made;
      if (outcome == Outcome::lost || outcome == Outcome::unsent ||
          h->made >= options_.pictures_per_helper)
        end(*h);
    }
    {
      MutexLock lk(mu_);
      --taken_;
      if (h && h->pid > 0) idle_.push_back(std::move(h));
    }
    cv_.notify_one();
    // Lost with the picture in hand (a crash or an overrun) is the picture's doing: no retry.
    if (outcome != Outcome::unsent || fresh) return outcome == Outcome::made;
  }
  return false;
}

}  // namespace orrery
