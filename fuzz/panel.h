// A control panel for the fuzz targets that speak HTTP: a real agent on a temporary data folder
// (no components but those given), the real App and its connection handling, and each input fed
// as one connection over a socket pair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/server/server.h"

namespace orrery::fuzz {

class Panel {
 public:
  // `layout` makes files and folders under the volumes root before the drives are scanned.
  Panel(ComponentMakers makers, const std::function<void(const std::string& volumes)>& layout) {
    char tmpl[] = "/tmp/orrery-fuzz-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const std::string home = root_ + "/home", volumes = root_ + "/Volumes";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(volumes);
    ::setenv("ORRERY_HOME", home.c_str(), 1);
    ::setenv("ORRERY_CARD_MAX", "1000000000000000000", 1);
    if (layout) layout(volumes);
    Json values = defaults();
    values["volumes_root"] = volumes;
    values["cloud_url"] = "";
    values["port"] = 0;
    settings_ = std::make_shared<Settings>(values, home + "/config.json");
    agent_ = std::make_unique<Agent>(settings_, "", std::move(makers));
    agent_->scan_volumes();
    agent_->starting = false;
    app_ = std::make_unique<App>(*agent_, root_);
  }
  ~Panel() {
    app_.reset();
    agent_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  App& app() { return *app_; }
  Agent& agent() { return *agent_; }

  // Sends `bytes` on a fresh connection, then ends its stream; answers all the server wrote
  // before it closed the connection.
  std::string exchange(std::string_view bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int client = fds[0];
    const auto write_all = [&] {
      std::size_t at = 0;
      while (at < bytes.size()) {
        const ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    };
    // A small input fits in the socket's buffer and is written at once; a thread for it would
    // cost more than the request.
    std::thread writer;
    if (bytes.size() <= 64 * 1024)
      write_all();
    else
      writer = std::thread(write_all);
    std::string got;
    std::thread reader([&] {
      char buf[16384];
      for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    });
    app_->serve_connection(fds[1]);
    if (writer.joinable()) writer.join();
    reader.join();
    ::close(client);
    return got;
  }

 private:
  std::string root_;
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<App> app_;
};

// One answer of the server's output.
struct Answer {
  int status = 0;
  bool closes = false;  // "Connection: close"
  std::string body;
};

// The answers in a connection's output, in order; `whole` false when the output does not read as
// a sequence of whole answers.
inline std::vector<Answer> answers_in(std::string_view out, bool& whole) {
  std::vector<Answer> answers;
  whole = true;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find("\r\n\r\n", at);
    if (out.substr(at, 9) != "HTTP/1.1 " || end == std::string_view::npos || end < at + 12) {
      whole = false;
      break;
    }
    const std::string_view head = out.substr(at, end + 4 - at);
    Answer a;
    a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    a.closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    std::size_t length = 0;
    if (auto cl = head.find("\r\nContent-Length: "); cl != std::string_view::npos)
      length = std::strtoull(std::string(head.substr(cl + 18, 20)).c_str(), nullptr, 10);
    at = end + 4;
    // Interim answers, 304 and answers to HEAD carry no body (a HEAD's answer still states the
    // length a GET would get): the next answer follows at once.
    const bool bodiless = a.status < 200 || a.status == 204 || a.status == 304 ||
                          out.substr(at, 7) == "HTTP/1." || at == out.size();
    if (!bodiless) {
      if (length > out.size() - at) {
        whole = false;
        break;
      }
      a.body = std::string(out.substr(at, length));
      at += length;
    }
    answers.push_back(std::move(a));
  }
  return answers;
}

}  // namespace orrery::fuzz
