// How fast the watcher brings a large copy into the catalogue: 100,000 files copied onto a
// watched drive by `cp -r`, the time until the catalogue holds them all and the process's CPU
// time meanwhile, beside the time `cp -r` itself takes onto an unwatched folder.
// Usage: watcher_bench [files] (default 100000).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "orrery/agent/agent.h"
#include "orrery/db/db.h"
#include "orrery/util/process.h"
#include "orrery/util/time.h"
#include "orrery/watcher/watcher.h"

namespace fs = std::filesystem;
using namespace orrery;

namespace {

// Only this process's own user and system time (RUSAGE_SELF), so the cp children are left out and
// the figure is the work of the watcher and catalogue threads.
double cpu_s() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed apart, then joined; 1 s 600000 us user and 2 s 500000 us
  // system give 3 + 1.1 = 4.1 s.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Returns the wall time of one `cp -r`; a failed copy ends the whole bench with exit status 1.
double timed_cp(const std::string& from, const std::string& to) {
  double t = steady_seconds();
  auto r = run_process({"cp", "-r", from, to});
  if (!r.ok()) {
    std::fprintf(stderr, "cp failed: %s %s\n", r.error.c_str(), r.err.c_str());
    std::exit(1);
  }
  return steady_seconds() - t;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int per_folder = 1000;
  const char* base = std::getenv("TMPDIR");
  fs::path root =
      fs::path(base && *base ? base : "/tmp") / ("watcher-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  ::setenv("ORRERY_HOME", (root / "data").c_str(), 1);

  // The source: folders of 1000 small files, like a few camera cards' worth of stills.
  const std::string content(2048, 'x');
  // File i goes into folder i / 1000, so IMG_2345.JPG lands in "Folder 2"; each folder is created
  // at its first file, where i % 1000 is 0.
  for (int i = 0; i < files; ++i) {
    fs::path dir = root / "src" / "Shoot" / ("Folder " + std::to_string(i / per_folder));
    if (i % per_folder == 0) fs::create_directories(dir);
    FILE* f = std::fopen((dir / ("IMG_" + std::to_string(i) + ".JPG")).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  fs::create_directories(root / "plain");
  fs::create_directories(root / "vol" / "Bench");
  ::sync();

  // The unwatched copy runs first and is the baseline for the closing ratio.
  const double cp_plain = timed_cp((root / "src" / "Shoot").string(), (root / "plain").string());

  double cp_watched, caught_up, cpu;
  std::string lost;
  {
    // This scope ends before the report, so the watcher is stopped and the agent destroyed before
    // the data folder is removed.
    Agent agent;
    auto drive = std::make_shared<DriveRecord>();
    drive->id = "drv-bench";
    drive->volume_name = "Bench";
    drive->mount_point = (root / "vol" / "Bench").string();
    // The drive is stored first, so the files the watcher catalogues can be counted by its id
    // below.
    agent.db->upsert_drive(*drive);
    DriveWatcher w(*agent.db, agent.cfg, agent.services());
    w.start();
    w.watch(drive, {});

    // Both clocks start before the watched copy, so the times cover the copy and the watcher's
    // work during it.
    const double cpu0 = cpu_s();
    const double t0 = steady_seconds();
    cp_watched = timed_cp((root / "src" / "Shoot").string(), drive->mount_point);
    std::int64_t n = 0;
    // Polls every 100 ms until every file is present, giving up after 600 s; caught_up is
    // therefore rounded up to a poll.
    while (n < files && steady_seconds() - t0 < 600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      n = agent.db
              ->one("SELECT COUNT(*) FROM files WHERE drive_id = ? AND present = 1", {drive->id})
              ->begin()
              ->get<std::int64_t>();
    }
    caught_up = steady_seconds() - t0;
    cpu = cpu_s() - cpu0;
    // A non-empty `lost` also makes the exit status 1.
    if (n < files) lost = " (only " + std::to_string(n) + " catalogued after 600 s)";
    w.stop();
    w.stop_observer();
  }

  std::printf("files:                        %d\n", files);
  std::printf("cp -r onto an unwatched folder: %.2f s\n", cp_plain);
  std::printf("cp -r onto the watched drive:   %.2f s\n", cp_watched);
  std::printf("catalogue holds them all after: %.2f s from the start of cp%s\n", caught_up,
              lost.c_str());
  std::printf("process CPU meanwhile:          %.2f s (%.1f us per file)\n", cpu,
              cpu / files * 1e6);
  // Above 1 means cataloguing ended later than a plain copy took; 12 s against 4 s prints 3.00x.
  std::printf("catalogued / plain cp:          %.2fx\n", caught_up / cp_plain);

  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing.
  fs::remove_all(root, ec);
  return lost.empty() ? 0 : 1;
}
