// The stand-in cloud service as the program the demo runs: it says where it listens, answers the
// real client with its built-in account, and ends cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "orrery/sync/sync.h"
#include "tests/support.h"
#include "tools/fake_cloud/fake_cloud.h"

extern char** environ;

namespace orrery::test {
namespace {

TEST(FakeCloudProgram, ServesTheClientAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(0, ::pipe(out));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string exe = ORRERY_FAKE_CLOUD, port_flag = "--port", port = "0";
  char* argv[] = {exe.data(), port_flag.data(), port.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ));
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // A failed check must not leave the server running behind the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};

  FILE* lines = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(nullptr, std::fgets(line, sizeof line, lines));
  std::cmatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex("fake_cloud listening on (http://127\\.0\\.0\\.1:[0-9]+)\n")))
      << line;

  TempDir tmp;
  Json values = defaults();
  values["cloud_url"] = m[1].str();
  values["cloud_token"] = FakeCloud::TOKEN;
  auto cfg = std::make_shared<Settings>(values, tmp.sub("config.json"));
  DB db(tmp.sub("orrery.sqlite"));
  CloudSync sync(db, cfg, nullptr);
  EXPECT_EQ(sync._req("GET", "/api/agent/ping")["team"]["id"], FakeCloud::TEAM_ID);
  try {
    sync._req("GET", "/api/agent/ping", std::nullopt, std::string("not-a-token"));
    ADD_FAILURE() << "an unknown token was let in";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 401);
  }

  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  reaper.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::fclose(lines);
}

}  // namespace
}  // namespace orrery::test
