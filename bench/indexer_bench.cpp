// Indexing a large drive side by side with `find` listing the same files with their sizes and
// times: a first index into an empty catalogue and an unchanged re-index, each as a ratio of the
// find's time, plocate's `updatedb` of the same tree, and the first index again with the search
// index kept up to date, alone and with a search every 100 ms. The tree (1,000 folders of 1,000
// files by default) lives on a tmpfs mounted for the run when we are root, else in /dev/shm or
// the temp folder; the catalogue is on the real disk. Every way runs once per round (ROUNDS, 3 by
// default; the two first indexes with the search index run twice each) and the figures are the
// rounds' medians, so one noisy run cannot decide a goal.
// Usage: [ROUNDS=R] indexer_bench [--dirs N] [--files M]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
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

using bench::median;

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

constexpr const char* kQueries[] = {"img_00042", "card 07", "cr3", "zzq"};
constexpr int kQueryCount = 4;
using Latencies = std::vector<double>[kQueryCount];

// A first index into a fresh catalogue whose search index is built, with a search every 100 ms
// on another thread when `searching`: the index's time, and the searches' latencies in ms by
// query. `cpu` gains the searching thread's processor time, in seconds, and `wal_mb` the size
// of the write-ahead log at the end (readers' snapshots can keep a checkpoint from resetting it).
double first_index_with_search(const std::string& path, const DriveRecord& drive,
                               Settings& settings, bool searching, Latencies& latencies,
                               double& cpu, std::vector<double>& wal_mb) {
  DB db(path);
  db.upsert_drive(drive);
  db.build_search_index();
  std::atomic<bool> done{false};
  std::thread searcher([&] {
    for (int i = 0; searching && !done; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      db.search(kQueries[i % kQueryCount]);
      latencies[i % kQueryCount].push_back(seconds_since(t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    cpu += double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
  });
  auto t0 = std::chrono::steady_clock::now();
  index_drive(db, drive, settings);
  double s = seconds_since(t0);
  done = true;
  searcher.join();
  std::error_code ec;
  const auto wal = std::filesystem::file_size(path + "-wal", ec);
  wal_mb.push_back(ec ? 0.0 : double(wal) / 1e6);
  return s;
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

// One figure over the rounds: its median and its spread.
struct Figure {
  std::vector<double> runs;
  double mid() const { return median(runs); }
  double low() const { return runs.empty() ? 0 : *std::min_element(runs.begin(), runs.end()); }
  double high() const { return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end()); }
};

void print_row(const char* what, const Figure& seconds, const Figure& ratio, const char* note) {
  std::printf("%-30s %7.2f %6.2f-%-6.2f %6.2f %6.2f-%-6.2f %s\n", what, seconds.mid(),
              seconds.low(), seconds.high(), ratio.mid(), ratio.low(), ratio.high(), note);
}

void remove_catalogue(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

int run(int dirs, int files, int rounds) {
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

  std::printf("tree: %d folders x %d files on %s (%s), %d rounds\n", dirs, files, where.c_str(),
              tree.c_str(), rounds);
  auto t0 = std::chrono::steady_clock::now();
  build_tree(tree, dirs, files);
  std::printf("built in %.1f s\n", seconds_since(t0));

  Settings settings(defaults(), work + "/config.json");
  DriveRecord drive;
  drive.id = "bench-drive";
  drive.volume_name = "Bench";
  drive.mount_point = tree;
  drive.filesystem = mounted ? "tmpfs" : "";
  const long expected = long(dirs) * files;
  const std::string catalogue = work + "/catalogue.sqlite";
  int rc = 0;

  // Every way in every round, side by side, so that a slow spell of the machine hits them all
  // alike.
  Figure find, first, again, updatedb, kept, searched;
  Figure r_first, r_again, r_updatedb, r_kept, r_searched, slowdown;
  Latencies latencies;
  double search_cpu = 0, spare_cpu = 0;
  std::vector<double> kept_wal, searched_wal;
  for (int round = 0; round < rounds; ++round) {
    const double find_s = time_find(tree);
    find.runs.push_back(find_s);
    {
      DB db(catalogue);
      db.upsert_drive(drive);
      t0 = std::chrono::steady_clock::now();
      IndexResult one = index_drive(db, drive, settings);
      first.runs.push_back(seconds_since(t0));
      db.refresh_drive_totals(drive.id);
      t0 = std::chrono::steady_clock::now();
      IndexResult two = index_drive(db, drive, settings);
      again.runs.push_back(seconds_since(t0));
      if (one.changed != expected || one.total != expected || two.changed != 0 ||
          two.total != expected || two.removed != 0) {
        std::printf("WRONG COUNTS: first %ld/%ld/%ld, again %ld/%ld/%ld\n", long(one.changed),
                    long(one.removed), long(one.total), long(two.changed), long(two.removed),
                    long(two.total));
        rc = 1;
      }
    }
    remove_catalogue(catalogue);
    updatedb.runs.push_back(time_updatedb(tree, work + "/plocate.db"));

    // Twice each, in the order kept, searched, searched, kept (or the other way round), so that
    // the machine drifting during the round weighs on both alike.
    Latencies none;
    double kept_s = 0, searched_s = 0;
    for (int k = 0; k < 4; ++k) {
      if ((k == 0 || k == 3) == (round % 2 == 0)) {
        kept.runs.push_back(
            first_index_with_search(catalogue, drive, settings, false, none, spare_cpu, kept_wal));
        kept_s += kept.runs.back() / 2;
      } else {
        searched.runs.push_back(first_index_with_search(catalogue, drive, settings, true, latencies,
                                                        search_cpu, searched_wal));
        searched_s += searched.runs.back() / 2;
      }
      remove_catalogue(catalogue);
    }

    r_first.runs.push_back(first.runs.back() / find_s);
    r_again.runs.push_back(again.runs.back() / find_s);
    r_updatedb.runs.push_back(updatedb.runs.back() / find_s);
    r_kept.runs.push_back(kept_s / find_s);
    r_searched.runs.push_back(searched_s / find_s);
    slowdown.runs.push_back(searched_s / kept_s);
    std::printf(
        "round %d: find %.2f s, first %.2f, again %.2f, updatedb %.2f, kept %.2f, "
        "searched %.2f (x %.2f; means of two)\n",
        round + 1, find_s, first.runs.back(), again.runs.back(), updatedb.runs.back(), kept_s,
        searched_s, searched_s / kept_s);
    std::fflush(stdout);
  }

  std::printf(
      "\nmedians of %d rounds (spread low-high); the kept and searched seconds of their %d "
      "runs each\n",
      rounds, 2 * rounds);
  std::printf("%-30s %7s %13s %6s %13s\n", "", "seconds", "", "x find", "");
  print_row("find -printf '%s %T@ %p'", find, Figure{std::vector<double>(rounds, 1.0)}, "");
  print_row("first index", first, r_first, "(goal <= 2.5)");
  print_row("unchanged re-index", again, r_again, "(goal <= 1.3)");
  print_row("updatedb (plocate)", updatedb, r_updatedb, "");
  print_row("first index, search kept", kept, r_kept, "(search index kept up to date)");
  print_row("  ... searched every 100 ms", searched, r_searched, "");
  Figure per_updatedb;
  for (int i = 0; i < rounds; ++i) per_updatedb.runs.push_back(first.runs[i] / updatedb.runs[i]);
  std::printf("first index / updatedb: %.2f (%.2f-%.2f), goal <= 2\n", per_updatedb.mid(),
              per_updatedb.low(), per_updatedb.high());
  std::printf("searched / kept, per round: %.2f (%.2f-%.2f), goal <= 1.1\n", slowdown.mid(),
              slowdown.low(), slowdown.high());
  std::printf("the searching thread's processor time: %.2f s, %.1f %% of the searched runs\n",
              search_cpu,
              100 * search_cpu / std::accumulate(searched.runs.begin(), searched.runs.end(), 0.0));
  std::printf("write-ahead log at the end: %.0f MB kept, %.0f MB searched (medians)\n",
              median(kept_wal), median(searched_wal));
  std::vector<double> all;
  for (int q = 0; q < kQueryCount; ++q) {
    auto& l = latencies[q];
    if (l.empty()) continue;
    all.insert(all.end(), l.begin(), l.end());
    std::printf("  search \"%s\" during the first index: %zu, median %.1f ms, slowest %.1f ms\n",
                kQueries[q], l.size(), median(l), *std::max_element(l.begin(), l.end()));
  }
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    std::printf(
        "searches during the first index: %zu, median %.1f ms, 99th %.1f ms, slowest "
        "%.1f ms\n",
        all.size(), median(all), all[all.size() * 99 / 100], all.back());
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
  const char* r = std::getenv("ROUNDS");
  const int rounds = r && std::atoi(r) > 0 ? std::atoi(r) : 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--dirs") == 0) dirs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  return orrery::run(dirs, files, rounds);
}
