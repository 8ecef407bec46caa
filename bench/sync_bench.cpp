// The upload of a whole catalogue: FILES files in FOLDERS folders, all marked changed, go up to
// the stand-in cloud running as a program of its own (so this process is the agent's side alone),
// turn after turn as the sync loop runs them, without the pauses.
//
//   sync_bench [FILES [FOLDERS]]        (default 1000000 10000)
//
// Reports the requests, the bytes sent, wall and CPU time of this process, the requests as a
// ratio to the least possible (envelope bytes / MAX_BYTES, or the statements the records need /
// 29, whichever is larger), the pushes the host refused as over its limits, and the peak memory
// of this process while uploading.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "orrery/sync/sync.h"
#include "tools/fake_cloud/fake_cloud.h"

using namespace orrery;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

struct FakeProgram {
  pid_t pid = -1;
  std::string url;

  FakeProgram() {
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(ORRERY_FAKE_CLOUD, ORRERY_FAKE_CLOUD, "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    auto at = line.find("http");
    if (at == std::string::npos) {
      std::fprintf(stderr, "fake_cloud did not start: %s\n", line.c_str());
      std::exit(1);
    }
    url = line.substr(at);
  }
  ~FakeProgram() {
    kill(pid, SIGTERM);
    int st;
    waitpid(pid, &st, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long folders = argc > 2 ? std::atol(argv[2]) : 10000;
  bench::BenchDir dir;
  FakeProgram cloud;

  DB db(dir.path + "/orrery.sqlite");
  {
    auto t0 = std::chrono::steady_clock::now();
    auto tx = db.write();
    char path[96];
    for (long i = 0; i < files; ++i) {
      long folder = i % folders;
      std::snprintf(path, sizeof path, "Shoots/%04ld/Card %02ld/IMG_%07ld.CR3", folder / 100,
                    folder % 100, i);
      db.put_file("drive-bench", path, 24000000 + i % 1000000,
                  1700000000.0 + static_cast<double>(i));
    }
    tx.commit();
    std::printf("catalogue: %ld files in %ld folders, made in %.1f s\n", files, folders,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  Json values = defaults();
  values["cloud_url"] = cloud.url;
  values["cloud_token"] = FakeCloud::TOKEN;
  auto cfg = std::make_shared<Settings>(values, dir.path + "/config.json");
  CloudSync sync(db, cfg, nullptr);
  sync.set_identity("machine-bench", "Bench Mac");

  // The peak from here on: what the upload itself holds.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rss_before = status_kb("VmRSS");
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  long turns = 0;
  while (sync.pending() > 0 && turns < 100000) {
    sync.turn();
    ++turns;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const long peak = status_kb("VmHWM");

  Json state = sync._req("GET", "/_control/state");
  const double pushes = state["pushes"].get<double>();
  const double bytes = state["push_bytes"].get<double>();
  double statements = 0;
  for (auto it = state["push_records"].begin(); it != state["push_records"].end(); ++it)
    statements += std::ceil(it->get<double>() / CloudSync::per_stmt(it.key()));
  const double least =
      std::max(std::ceil(bytes / CloudSync::MAX_BYTES), std::ceil(statements / 29));
  std::printf("requests %.0f (turns %ld), bytes %.0f (%.1f MB), wall %.2f s, cpu %.2f s\n", pushes,
              turns, bytes, bytes / 1e6, wall, cpu);
  std::printf(
      "least possible %.0f requests (bytes/MAX_BYTES %.1f, statements/29 %.1f): ratio %.3f\n",
      least, bytes / CloudSync::MAX_BYTES, statements / 29, pushes / least);
  const double cost_bytes = state["push_cost_bytes"].get<double>();
  const double least_cost =
      std::max(std::ceil(cost_bytes / CloudSync::MAX_BYTES), std::ceil(statements / 29));
  std::printf(
      "in the budget's own measure (listing + 120 a row, payload lengths): %.0f bytes, "
      "least %.0f requests: ratio %.3f; largest request body %.0f bytes\n",
      cost_bytes, least_cost, pushes / least_cost, state["push_max_body"].get<double>());
  std::printf("refused over the host's limits: %d; pending left %lld; status %s\n",
              state["over_limit"].get<int>(), static_cast<long long>(sync.pending()),
              sync.status().c_str());
  std::printf("memory: %ld kB before the upload, peak %ld kB while uploading (+%ld kB)\n",
              rss_before, peak, peak - rss_before);
  return 0;
}
