// The terminal entry `orrery` run as a process: it prints the panel's address, serves it, and
// ends promptly on Ctrl-C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "orrery/util/json.h"
#include "tests/support.h"

extern char** environ;

namespace orrery::test {
namespace {

// A listening socket on a free loopback port that the program must step over.
class Blocker {
 public:
  Blocker() {
    for (int attempt = 0; attempt < 50 && !ok_; ++attempt) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      // The next port must be free for the program.
      int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      addr.sin_port = htons(static_cast<std::uint16_t>(port_ + 1));
      ok_ = port_ < 65535 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(probe);
    }
    ::listen(fd_, 1);
  }
  ~Blocker() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The program with its standard output and error on pipes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Ours first: the first of two entries with one name is the one that counts.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  bool started() const { return started_; }

  // The first line of standard output, waiting at most `seconds`.
  std::string first_line(int seconds) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // Sends the signal and waits for the exit status.
  int interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

  std::string error_output() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
};

TEST(TerminalEntry, PrintsTheAddressOfTheNextFreePortServesAndEndsOnInterrupt) {
  TempDir tmp;
  Blocker taken;
  Json config = Json::object();
  config["port"] = taken.port();
  config["volumes_root"] = tmp.mkdir("Volumes");
  config["cloud_url"] = "";
  tmp.write("home/config.json", dump_json(config));

  // The program leaves its background threads to end with the process, by design.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  Program orrery({ORRERY_EXE, "--no-menubar"},
                 {"ORRERY_HOME=" + tmp.sub("home"), "ORRERY_CLOUD=",
                  std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":report_thread_leaks=0"});
  ASSERT_TRUE(orrery.started());
  const std::string url = "http://127.0.0.1:" + std::to_string(taken.port() + 1);
  ASSERT_EQ(orrery.first_line(60), "CORVIDA running \xe2\x80\x94 open " + url);

  httplib::Client client("127.0.0.1", taken.port() + 1);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);  // the UI folder was found beside the program
  EXPECT_NE(page->body.find("src=\"/ui/app.js?v="), std::string::npos);
  auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(parse_json(status->body)["port"], taken.port() + 1);

  int exit_status = orrery.interrupt();
  EXPECT_TRUE(WIFEXITED(exit_status)) << exit_status;
  EXPECT_EQ(WEXITSTATUS(exit_status), 0);
  const std::string errors = orrery.error_output();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
}

}  // namespace
}  // namespace orrery::test
