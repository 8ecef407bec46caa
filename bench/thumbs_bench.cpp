// Thumbnails per second for 24-megapixel camera-sized JPEGs: the thumbnail maker (its pool of
// long-lived helper processes, one picture at a time as the worker makes them) side by side with
// vipsthumbnail (one process for all, and one per picture) and ImageMagick's `convert -thumbnail
// 320x320`, all at niceness 15 and quality 62 on the same files, read from the page cache.
//
//   thumbs_bench [FILES]      (default 200)
//
// Wall time depends on what else the machine runs; CPU time (user + system, of the tool and
// everything it started) is the steadier figure on a shared machine.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/thumbs/thumbs.h"
#include "orrery/util/process.h"

namespace orrery {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 6000, kHeight = 4000;  // 24 megapixels
constexpr int kDistinct = 4;                  // distinct pictures; the rest are links to them

using bench::BenchDir;

bool run(const std::vector<std::string>& argv) {
  ProcessResult r = run_process(argv);
  if (!r.ok())
    std::fprintf(stderr, "%s failed: %s %s\n", argv[0].c_str(), r.error.c_str(), r.err.c_str());
  return r.ok();
}

// A photo-like picture: smooth noise in three tints, saved as a quality-90 JPEG (about 7 MB,
// as a camera's).
bool make_picture(const std::string& dir, int seed, const std::string& out) {
  const std::string n = dir + "/n.v", b = dir + "/b.v", c = dir + "/c.v", t = dir + "/t.v";
  bool ok = run({"vips", "gaussnoise", n, std::to_string(kWidth), std::to_string(kHeight),
                 "--sigma", "40", "--mean", "128", "--seed", std::to_string(seed)}) &&
            run({"vips", "gaussblur", n, b, "1.2"}) &&
            run({"vips", "bandjoin", b + " " + b + " " + b, c}) &&
            run({"vips", "linear", c, t, "1 0.8 0.6", "0 20 40", "--uchar"}) &&
            run({"vips", "jpegsave", t, out, "--Q", "90"});
  for (const auto& f : {n, b, c, t}) fs::remove(f);
  return ok;
}

double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru;
    ::getrusage(who, &ru);
    total += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
             ru.ru_stime.tv_usec / 1e6;
  }
  return total;
}

struct Result {
  std::string tool;
  int made = 0;
  double wall = 0;
  double cpu = 0;
};

Result measure(const std::string& tool, const std::function<int()>& body) {
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  int made = body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {tool, made, wall, cpu_seconds() - cpu0};
}

int count_files(const std::string& dir) {
  int n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

}  // namespace
}  // namespace orrery

int main(int argc, char** argv) {
  using namespace orrery;
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  for (const char* tool : {"vips", "vipsthumbnail"}) {
    if (!run_process({tool, "--version"}).ok()) {
      std::fprintf(stderr, "%s is missing (Debian: libvips-tools)\n", tool);
      return 1;
    }
  }
  const std::string convert = "/usr/bin/convert";  // ImageMagick's own, whatever PATH says
  const bool have_convert = run_process({convert, "-version"}).ok();

  BenchDir dir;
  const std::string src = dir.path + "/src";
  fs::create_directories(src);
  std::printf("making %d distinct %dx%d JPEGs, linked to %d names...\n", kDistinct, kWidth, kHeight,
              files);
  std::vector<std::string> bases;
  for (int i = 0; i < kDistinct; ++i) {
    bases.push_back(dir.path + "/base" + std::to_string(i) + ".jpg");
    if (!make_picture(dir.path, i + 1, bases.back())) return 1;
  }
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
    paths.push_back(src + "/" + name);
    fs::create_hard_link(bases[i % kDistinct], paths.back());
  }
  std::printf("source size: %.1f MB each\n", fs::file_size(bases[0]) / 1e6);
  for (const auto& b : bases) run({"cat", b});  // into the page cache for everyone

  std::vector<Result> results;

  // The thumbnail maker, as the worker runs it: one picture at a time.
  {
    ::setenv("ORRERY_HOME", (dir.path + "/home").c_str(), 1);
    auto settings = std::make_shared<Settings>(defaults(), dir.path + "/config.json");
    settings->update({{"thumbs_upload", false}});
    Agent agent(settings, dir.path + "/orrery.sqlite");
    auto thumbs =
        std::make_unique<Thumbs>(*agent.db, agent.cfg, agent.services(), dir.path + "/thumbs");
    if (!thumbs->available()) {
      std::fprintf(stderr, "the thumbnail maker has no helper in this build\n");
      return 1;
    }
    results.push_back(measure("orrery Thumbs::make (helper pool)", [&] {
      int made = 0;
      for (const auto& p : paths) made += thumbs->make(p).has_value();
      thumbs.reset();  // its helpers end and are reaped: their CPU time is counted
      return made;
    }));
  }

  const std::string vt_all = dir.path + "/vt_all", vt_each = dir.path + "/vt_each",
                    im = dir.path + "/im";
  for (const auto& d : {vt_all, vt_each, im}) fs::create_directories(d);

  results.push_back(measure("vipsthumbnail, one process for all", [&] {
    std::vector<std::string> argv = {"nice", "-n",  "15", "vipsthumbnail",
                                     "-s",   "320", "-o", vt_all + "/%s.jpg[Q=62]"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    run(argv);
    return count_files(vt_all);
  }));
  results.push_back(measure("vipsthumbnail, one process per file", [&] {
    for (const auto& p : paths)
      run({"nice", "-n", "15", "vipsthumbnail", "-s", "320", "-o", vt_each + "/%s.jpg[Q=62]", p});
    return count_files(vt_each);
  }));
  if (have_convert) {
    results.push_back(measure("convert -thumbnail 320x320", [&] {
      for (const auto& p : paths)
        run({"nice", "-n", "15", convert, p, "-thumbnail", "320x320", "-quality", "62",
             im + "/" + fs::path(p).filename().string()});
      return count_files(im);
    }));
  }

  // The last two columns: this tool's figure divided by ours (rate above 1: faster than ours;
  // CPU above 1: more work than ours).
  const Result& ours = results.front();
  const double ours_rate = ours.made / ours.wall;
  const double ours_cpu = ours.cpu / std::max(ours.made, 1);
  std::printf("\n%-38s %5s %8s %9s %13s %11s %10s\n", "tool", "made", "wall s", "thumbs/s",
              "CPU ms/thumb", "rate/ours", "CPU/ours");
  for (const Result& r : results) {
    const double rate = r.made / r.wall;
    const double cpu = r.cpu / std::max(r.made, 1);
    std::printf("%-38s %5d %8.2f %9.2f %13.1f %11.2f %10.2f\n", r.tool.c_str(), r.made, r.wall,
                rate, cpu * 1000, rate / ours_rate, cpu / ours_cpu);
  }
  if (!have_convert)
    std::printf("(ImageMagick's convert is missing: Debian package imagemagick)\n");
  return 0;
}
