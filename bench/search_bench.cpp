// The file search over a generated catalogue, side by side with `plocate` on the same names:
// medians per query length (2, 3, 5 and 10 characters, hits and misses) for the index, for the
// scan the search falls back to, and for `plocate -i -l 300`; the index's build time and size
// per file. The catalogue (shoot folders, camera names, several drives, some not connected) and
// plocate's database live in a scratch folder removed at the end.
// Usage: search_bench [--files N] [--repeat R]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrery/db/db.h"

extern char** environ;

namespace orrery {
namespace {

using Clock = std::chrono::steady_clock;
using bench::median;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A small deterministic generator, so every run makes the same catalogue.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
};

const char* const kSurnames[] = {
    "Smith",  "Jones",   "Garcia", "Miller",  "Davis",  "Martinez", "Lopez",    "Wilson",
    "Moore",  "Taylor",  "Thomas", "Jackson", "White",  "Harris",   "Martin",   "Thompson",
    "Young",  "Allen",   "King",   "Wright",  "Scott",  "Torres",   "Nguyen",   "Hill",
    "Flores", "Green",   "Adams",  "Nelson",  "Baker",  "Hall",     "Rivera",   "Campbell",
    "Müller", "Schmidt", "Dubois", "Lefèvre", "Rossi",  "Bianchi",  "Kowalski", "Novák",
    "Sato",   "Suzuki",  "Kim",    "Park",    "Okafor", "Mensah",   "Silva",    "Santos",
    "Ivanov", "Popescu"};
const char* const kFirst[] = {"Anna", "Ben",   "Chloé", "David", "Emma", "Felix", "Grace",  "Hugo",
                              "Iris", "Jonas", "Kate",  "Liam",  "Maya", "Noah",  "Olivia", "Paul"};
const char* const kKinds[] = {"Weddings", "Portraits", "Commercial", "Events", "Family"};

// One camera's folder and file names.
struct Camera {
  const char* folder;
  const char* format;  // printf, with the file number
};
const Camera kCameras[] = {
    {"DCIM/100CANON", "IMG_%04d.CR3"},    {"DCIM/101CANON", "_MG_%04d.JPG"},
    {"DCIM/100MSDCF", "DSC%05d.ARW"},     {"DCIM/100NIKON", "DSC_%04d.NEF"},
    {"DCIM/100_FUJI", "DSCF%04d.RAF"},    {"DCIM/100GOPRO", "GX01%04d.MP4"},
    {"PRIVATE/M4ROOT/CLIP", "C%04d.MP4"}, {"DCIM/100APPLE", "IMG_%04d.HEIC"},
};

struct Catalogue {
  std::vector<std::string> names;  // every path as plocate sees it ("/Volume/path")
};

// Drives of up to 500,000 files, each a list of shoots; every third drive is not connected.
void generate(DB& db, long files, Catalogue& out) {
  Rng rng{0x9e3779b97f4a7c15ull};
  const long per_drive = 500'000;
  const int drives = static_cast<int>((files + per_drive - 1) / per_drive);
  double t = 1.5e9;
  long n = 0;
  char buf[512];
  for (int d = 0; d < drives; ++d) {
    DriveRecord dr;
    dr.id = "drive-" + std::to_string(d);
    dr.volume_name = "Archive " + std::to_string(d + 1);
    dr.kind = "external";
    dr.mounted = d % 3 != 2;
    db.upsert_drive(dr);
    const long end = std::min(files, n + per_drive);
    auto tx = db.write();
    while (n < end) {
      // One shoot: a couple or client, a date, one to four cards of one camera each.
      const char* kind = kKinds[rng.below(5)];
      const int year = 2015 + rng.below(10), month = 1 + rng.below(12), day = 1 + rng.below(28);
      std::string who = std::string(kFirst[rng.below(16)]) + " & " + kFirst[rng.below(16)] + " " +
                        kSurnames[rng.below(50)];
      const int cards = 1 + rng.below(4);
      for (int c = 1; c <= cards && n < end; ++c) {
        const Camera& cam = kCameras[rng.below(8)];
        const int count = 100 + rng.below(700);
        int number = rng.below(9000);
        for (int i = 0; i < count && n < end; ++i, ++n) {
          char file[64];
          std::snprintf(file, sizeof file, cam.format, (number + i) % 10000);
          std::snprintf(buf, sizeof buf, "%s/%04d/%04d-%02d-%02d %s/Card %d/%s/%s", kind, year,
                        year, month, day, who.c_str(), c, cam.folder, file);
          t += 0.5 + rng.below(100) / 50.0;
          db.put_file(dr.id, buf, 1'000'000 + rng.below(40'000'000), t);
          out.names.push_back("/" + dr.volume_name + "/" + buf);
          if (n % 10'000 == 9'999) tx.checkpoint();
        }
      }
    }
  }
}

// Runs a command with its output thrown away; milliseconds.
double time_command(std::vector<std::string> args) {
  return orrery::bench::time_quiet(std::move(args), 1) * 1000;
}

// Queries by length: hits of several kinds and misses.
const std::vector<std::pair<int, std::vector<std::string>>> kQueries = {
    {2, {"mg", "cr", "sm", "q9", "zx", "ée"}},
    {3, {"img", "dsc", "mit", "hei", "zqx", "é&q"}},
    {5, {"smith", "card ", "_1234", "gopro", "qqzzx", "xylop"}},
    {10, {"weddings/2", "img_0042.c", "dsc_1234.n", "nelson/car", "zzzzzzzzzz", "portraits!"}},
};

int run(long files, int repeat) {
  bench::BenchDir dir;
  const std::string db_path = dir.path + "/catalogue.sqlite";
  Catalogue cat;
  cat.names.reserve(static_cast<std::size_t>(files));
  DB db(db_path);
  db.upgrade();
  std::printf("catalogue: %ld files in %s\n", files, dir.path.c_str());
  auto t0 = Clock::now();
  generate(db, files, cat);
  std::printf("generated in %.1f s\n", ms_since(t0) / 1000);

  // plocate's database from the same names.
  const std::string list = dir.path + "/names.txt", pdb = dir.path + "/plocate.db";
  {
    std::ofstream f(list);
    for (const auto& n : cat.names) f << n << '\n';
  }
  cat.names = {};
  const double plocate_build = time_command({"plocate-build", "-p", "-l", "no", list, pdb});

  t0 = Clock::now();
  db.build_search_index();
  const double build_ms = ms_since(t0);
  const std::size_t bytes = db.search_index_bytes();

  DB plain(db_path);  // never builds its index: the scan
  std::printf(
      "\nindex: built in %.0f ms, %.1f MB in memory, %.1f bytes per file; plocate-build "
      "%.0f ms, %.1f MB on disk\n",
      build_ms, bytes / 1e6, double(bytes) / double(files), plocate_build,
      std::filesystem::file_size(pdb) / 1e6);
  std::printf("\n%-6s %-14s %8s %10s %10s %10s %9s\n", "length", "query", "hits", "index ms",
              "scan ms", "plocate ms", "x plocate");
  bool wrong = false;
  for (const auto& [len, queries] : kQueries) {
    std::vector<double> idx, scan, loc;
    for (const auto& q : queries) {
      std::vector<double> a, b;
      std::size_t hits = 0;
      std::vector<Row> with, without;
      for (int r = 0; r < repeat; ++r) {
        auto s0 = Clock::now();
        with = db.search(q);
        a.push_back(ms_since(s0));
        b.push_back(time_command({"plocate", "-i", "-l", "300", "-d", pdb, q}));
      }
      hits = with.size();
      auto s0 = Clock::now();
      without = plain.search(q);
      const double scan_ms = ms_since(s0);
      if (Json(with) != Json(without)) {
        std::printf("DIFFERENT ANSWERS for '%s'\n", q.c_str());
        wrong = true;
      }
      idx.push_back(median(a));
      loc.push_back(median(b));
      scan.push_back(scan_ms);
      std::printf("%-6d %-14s %8zu %10.2f %10.1f %10.2f %9.2f\n", len, ("'" + q + "'").c_str(),
                  hits, idx.back(), scan_ms, loc.back(), idx.back() / loc.back());
    }
    std::printf("%-6d %-14s %8s %10.2f %10.1f %10.2f %9.2f\n\n", len, "MEDIAN", "", median(idx),
                median(scan), median(loc), median(idx) / median(loc));
  }
  return wrong ? 1 : 0;
}

}  // namespace
}  // namespace orrery

int main(int argc, char** argv) {
  long files = 1'000'000;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
  }
  return orrery::run(files, repeat);
}
