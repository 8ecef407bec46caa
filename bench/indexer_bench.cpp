// Indexing a large drive side by side with `find` listing the same files with their sizes and
// times: a first index into an empty catalogue and an unchanged re-index, each as a ratio of the
// find's time, plocate's `updatedb` of the same tree, and the first index again with the search
// index kept up to date, alone and with a search every 100 ms. The tree (1,000 folders of 1,000
// files by default) lives on a tmpfs mounted for the run when we are root, else in /dev/shm or
// the temp folder; the catalogue is on the real disk. Usage: indexer_bench [--dirs N] [--files M]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/indexer/indexer.h"
#include "orrery/util/process.h"

extern char** environ;

namespace orrery {
namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string make_temp(const std::string& base) {
  std::string tmpl = base + "/orrery-index-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

std::string temp_base() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A command with its output thrown away, timed.
double time_command(std::vector<std::string> args) {
  return orrery::bench::time_quiet(std::move(args));
}

// `find ROOT -type f -printf '%s %T@ %p\n' > /dev/null`, timed.
double time_find(const std::string& root) {
  return time_command({"find", root, "-type", "f", "-printf", "%s %T@ %p\n"});
}

// plocate's `updatedb` of the same tree, nothing pruned (the tree may lie on a tmpfs).
double time_updatedb(const std::string& root, const std::string& out) {
  return time_command({"updatedb", "-U", root, "-o", out, "-l", "no", "--prunefs", "",
                       "--prunepaths", "", "--prunenames", "", "--prune-bind-mounts", "no"});
}

// A first index into a fresh catalogue whose search index is built, with a search every 100 ms
// on another thread when `searching`: the index's time, and the searches' latencies in ms.
double first_index_with_search(const std::string& path, const DriveRecord& drive,
                               Settings& settings, bool searching, std::vector<double>& latencies) {
  DB db(path);
  db.upsert_drive(drive);
  db.build_search_index();
  std::atomic<bool> done{false};
  std::thread searcher([&] {
    const char* queries[] = {"img_00042", "card 07", "cr3", "zzq"};
    for (int i = 0; searching && !done; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      db.search(queries[i % 4]);
      latencies.push_back(seconds_since(t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto t0 = std::chrono::steady_clock::now();
  index_drive(db, drive, settings);
  double s = seconds_since(t0);
  done = true;
  searcher.join();
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void build_tree(const std::string& root, int dirs, int files) {
  char name[64];
  long n = 0;
  for (int d = 0; d < dirs; ++d) {
    std::snprintf(name, sizeof name, "/Card %04d", d);
    std::string dir = root + name;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      std::exit(1);
    }
    for (int i = 0; i < files; ++i, ++n) {
      std::snprintf(name, sizeof name, "/IMG_%07ld.CR3", n);
      int fd = ::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::perror(name);
        std::exit(1);
      }
      // Sparse: a realistic size costs no memory on tmpfs.
      if (::ftruncate(fd, 20'000'000 + n % 9973 * 1000) != 0) std::perror("ftruncate");
      ::close(fd);
    }
  }
}

int run(int dirs, int files) {
  const std::string work = make_temp(temp_base());
  std::string tree = work + "/tree";
  ::mkdir(tree.c_str(), 0755);
  bool mounted = false;
  std::string where = "temp folder";
  if (::geteuid() == 0) {
    std::string opts = "size=1g,nr_inodes=" + std::to_string(long(dirs) * files + dirs + 1000);
    mounted = run_process({"mount", "-t", "tmpfs", "-o", opts, "tmpfs", tree}).ok();
    if (mounted) where = "tmpfs";
  }
  std::string shm;
  if (!mounted && std::filesystem::is_directory("/dev/shm")) {
    shm = make_temp("/dev/shm");
    tree = shm;
    where = "/dev/shm";
  }

  std::printf("tree: %d folders x %d files on %s (%s)\n", dirs, files, where.c_str(), tree.c_str());
  auto t0 = std::chrono::steady_clock::now();
  build_tree(tree, dirs, files);
  std::printf("built in %.1f s\n", seconds_since(t0));

  Settings settings(defaults(), work + "/config.json");
  DriveRecord drive;
  drive.id = "bench-drive";
  drive.volume_name = "Bench";
  drive.mount_point = tree;
  drive.filesystem = mounted ? "tmpfs" : "";
  int rc = 0;
  {
    DB db(work + "/catalogue.sqlite");
    db.upsert_drive(drive);

    double find1 = time_find(tree);
    t0 = std::chrono::steady_clock::now();
    IndexResult first = index_drive(db, drive, settings);
    double first_s = seconds_since(t0);
    db.refresh_drive_totals(drive.id);

    double find2 = time_find(tree);
    t0 = std::chrono::steady_clock::now();
    IndexResult again = index_drive(db, drive, settings);
    double again_s = seconds_since(t0);
    double find_s = std::min(find1, find2);

    const long expected = long(dirs) * files;
    if (first.changed != expected || first.total != expected || again.changed != 0 ||
        again.total != expected || again.removed != 0) {
      std::printf("WRONG COUNTS: first %ld/%ld/%ld, again %ld/%ld/%ld\n", long(first.changed),
                  long(first.removed), long(first.total), long(again.changed), long(again.removed),
                  long(again.total));
      rc = 1;
    }
    std::printf("\n%-34s %8s %8s\n", "", "seconds", "x find");
    std::printf("%-34s %8.2f %8s   (runs: %.2f, %.2f)\n", "find -printf '%s %T@ %p'", find_s,
                "1.00", find1, find2);
    std::printf("%-34s %8.2f %8.2f   (goal <= 2.5)\n", "first index", first_s, first_s / find_s);
    std::printf("%-34s %8.2f %8.2f   (goal <= 1.3)\n", "unchanged re-index", again_s,
                again_s / find_s);

    const double updatedb_s = time_updatedb(tree, work + "/plocate.db");
    std::printf("%-34s %8.2f %8.2f   (first index / updatedb: %.2f, goal <= 2)\n",
                "updatedb (plocate)", updatedb_s, updatedb_s / find_s, first_s / updatedb_s);

    std::vector<double> none, latencies;
    const double kept_s =
        first_index_with_search(work + "/kept.sqlite", drive, settings, false, none);
    const double searched_s =
        first_index_with_search(work + "/searched.sqlite", drive, settings, true, latencies);
    std::printf("%-34s %8.2f %8.2f   (search index kept up to date)\n", "first index, indexed",
                kept_s, kept_s / find_s);
    std::printf("%-34s %8.2f %8.2f   (x without searches: %.2f, goal <= 1.1)\n",
                "  ... searched every 100 ms", searched_s, searched_s / find_s,
                searched_s / kept_s);
    if (!latencies.empty())
      std::printf("searches during the first index: %zu, median %.1f ms, slowest %.1f ms\n",
                  latencies.size(), median(latencies),
                  *std::max_element(latencies.begin(), latencies.end()));
  }

  if (mounted) run_process({"umount", tree});
  std::error_code ec;
  if (!shm.empty()) std::filesystem::remove_all(shm, ec);
  std::filesystem::remove_all(work, ec);
  return rc;
}

}  // namespace
}  // namespace orrery

int main(int argc, char** argv) {
  int dirs = 1000, files = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dirs") == 0) dirs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  return orrery::run(dirs, files);
}
