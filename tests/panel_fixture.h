// The control panel over real loopback HTTP with the whole program behind it: a real agent with
// every component (copy engine, thumbnail maker, watcher, cloud client), folders under a
// temporary volumes root standing in for drives, and the server on a free port.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "orrery/app/app.h"
#include "orrery/copier/copier.h"
#include "orrery/server/server.h"
#include "orrery/thumbs/thumbs.h"
#include "tests/agent_fixture.h"

namespace orrery::test {

// A loopback port that was free a moment ago.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class PanelTest : public AgentTest {
 protected:
  PanelTest()
      : card_max_("ORRERY_CARD_MAX", "1000000000000000000"),
        user_home_("HOME", tmp_.mkdir("user")) {}
  // The server stops before the agent it serves.
  ~PanelTest() override {
    if (app) app->stop();
    if (server.joinable()) server.join();
  }

  // The agent with every component, its start-up counted as done, and the panel serving it.
  Agent& start_panel() {
    settings->update({{"port", free_port()}});
    agent = std::make_unique<Agent>(settings, "", all_components());
    agent->starting = false;
    app = create_app(*agent, tmp_.mkdir("ui"));
    server = std::thread([this] {
      try {
        app->serve();
      } catch (const std::exception&) {
      }
      served = true;
    });
    EXPECT_TRUE(wait_for([&] { return agent->port != 0 || served; }));
    EXPECT_NE(agent->port, 0);
    return *agent;
  }

  CopyEngine& engine() { return dynamic_cast<CopyEngine&>(*agent->engine); }
  Thumbs& thumbs_maker() { return dynamic_cast<Thumbs&>(*agent->thumbs); }

  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", agent->port);
    c.set_read_timeout(60);
    return c.Get(path);
  }
  httplib::Result post(const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", agent->port);
    c.set_read_timeout(60);
    return c.Post(path, body, "application/json");
  }
  // The answer's JSON, expecting `status`.
  Json get_json(const std::string& path, int status = 200) { return json_of(get(path), status); }
  Json post_json(const std::string& path, const Json& body, int status = 200) {
    return json_of(post(path, dump_json(body)), status);
  }
  static Json json_of(const httplib::Result& r, int status) {
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return parse_json(r->body);
  }
  static Json error(const std::string& message) { return Json{{"error", message}}; }

  // The job record of `id` as GET /api/jobs lists it (null when not listed).
  Json listed_job(const std::string& id) {
    for (const Json& j : get_json("/api/jobs"))
      if (j["id"] == id) return j;
    return nullptr;
  }
  // Waits for the job to leave the running jobs and answers its record.
  Json finished_job(const std::string& id) {
    EXPECT_TRUE(wait_for(
        [&] {
          for (const auto& job : engine().active_jobs())
            if (job->id == id) return false;
          return true;
        },
        std::chrono::seconds(60)));
    return listed_job(id);
  }

  ScopedEnv card_max_;   // the temporary folders' disk may be large; DCIM makes a card
  ScopedEnv user_home_;  // the folder picker's home folders
  std::unique_ptr<App> app;
  std::thread server;
  std::atomic<bool> served{false};
};

}  // namespace orrery::test
