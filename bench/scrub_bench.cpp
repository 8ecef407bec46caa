// Reading a drive's copies back, side by side with what a careful user does by hand: a generated
// 1 GiB backup (48 x 16 MiB, 2,048 x 96 KiB of random bytes) recorded as one copy job's files,
// checked once by the scrub and once by `xxhsum -H2 -q -c` of the same files against their sums.
// Both read from the device: the page cache is dropped before each way (as root; otherwise both
// may read from the cache, and the scrub, which drops a file's cached pages before reading it,
// is at a disadvantage). The scrub reads at idle I/O priority, as it does in the program.
//
// Usage: scrub_bench [folder on the disk to test]   (default $TMPDIR or /tmp); ROUNDS (default 2)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/native.h"
#include "orrery/scrub/scrub.h"
#include "orrery/util/hash.h"
#include "orrery/util/process.h"

namespace fs = std::filesystem;
using namespace orrery;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

struct File {
  std::string rel, digest;
  std::int64_t size;
};

// The backup's files below `dir`, with their digests.
std::vector<File> make_backup(const std::string& dir) {
  std::vector<File> out;
  std::mt19937_64 gen(7);
  auto write = [&](const std::string& rel, std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t v = gen();
      for (std::size_t j = 0; j < 8 && i + j < size; ++j)
        data[i + j] = static_cast<char>(v >> (8 * j));
    }
    fs::create_directories(fs::path(dir + "/" + rel).parent_path());
    std::ofstream(dir + "/" + rel, std::ios::binary) << data;
    out.push_back({rel, xxh128_hex(data), static_cast<std::int64_t>(size)});
  };
  for (int i = 0; i < 48; ++i) write("Card 1/CLIP" + std::to_string(i) + ".MOV", 16 << 20);
  for (int i = 0; i < 2048; ++i) write("Card 1/IMG_" + std::to_string(i) + ".CR3", 96 << 10);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const char* tmp = std::getenv("TMPDIR");
    const std::string where = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
    ::setenv("TMPDIR", where.c_str(), 1);
    bench::BenchDir base;
    ::setenv("ORRERY_HOME", (base.path + "/home").c_str(), 1);
    const std::string drive = base.path + "/volumes/Backup";
    fs::create_directories(drive);
    std::printf("generating the backup in %s...\n", where.c_str());
    const std::vector<File> files = make_backup(drive + "/Weddings");
    std::int64_t total = 0;
    for (const File& f : files) total += f.size;

    Json values = defaults();
    values["volumes_root"] = base.path + "/volumes";
    values["internal_paths"] = Json::array();
    values["scrub_on_plug"] = false;
    Agent agent(std::make_shared<Settings>(values, base.path + "/home/config.json"));
    agent.db->upgrade();
    agent.scan_volumes();
    std::string id;
    for (const auto& d : agent.volume_records_copy())
      if (d.mount_point == drive) id = d.id;
    must(!id.empty(), "the backup folder is not a drive");

    // One job's record of the files, as a copy job leaves it.
    const std::string dest = drive + "/Weddings";
    agent.db->x(
        "INSERT INTO copy_jobs (id, mode, title, dest_paths, dest_drives, status, verified, "
        "started_at) VALUES ('job-bench', 'copy', 'Bench', ?, ?, 'done', 1, ?)",
        {dump_json(Json::array({dest})), dump_json(Json::array({id})), agent.db->now()});
    std::string list;
    {
      auto tx = agent.db->write();
      for (const File& f : files) {
        agent.db->x(
            "INSERT INTO copy_items (job_id, src, dest, size, checksum, status) "
            "VALUES ('job-bench', ?, ?, ?, ?, 'verified')",
            {"/card/" + f.rel, dest + "/" + f.rel, f.size, f.digest});
        list += f.digest + "  " + f.rel + "\n";
      }
    }
    const std::string sums = base.path + "/sums.xxh128";
    std::ofstream(sums) << list;

    Scrub scrub(*agent.db, agent.cfg, agent.services());
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 2;
    double by_scrub = 1e9, by_hand = 1e9;
    for (int r = 0; r < rounds; ++r) {
      drop_caches();
      double t0 = now();
      Scrub::Outcome o;
      std::thread worker([&] {
        lower_io_priority();
        o = scrub.check_drive(id);
      });
      worker.join();
      by_scrub = std::min(by_scrub, now() - t0);
      must(o.finished && o.copies == static_cast<std::int64_t>(files.size()) && !o.changed &&
               !o.missing && !o.unreadable,
           "the scrub found something");

      drop_caches();
      t0 = now();
      const ProcessResult check =
          run_process({"env", "-C", dest, "xxhsum", "-H2", "-q", "-c", sums});
      by_hand = std::min(by_hand, now() - t0);
      must(check.ok(), "xxhsum -c: " + check.err + check.out);
    }
    std::printf("backup: %.2f GiB in %zu files, caches dropped before each (best of %d)\n",
                total / double(1 << 30), files.size(), rounds);
    std::printf("%-40s %8s %10s\n", "", "seconds", "MB/s");
    std::printf("%-40s %8.2f %10.0f\n", "xxhsum -H2 -q -c", by_hand, total / by_hand / 1e6);
    std::printf("%-40s %8.2f %10.0f\n", "scrub (idle I/O priority)", by_scrub,
                total / by_scrub / 1e6);
    std::printf("%-40s %8.2f\n", "ratio scrub / xxhsum", by_scrub / by_hand);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scrub_bench: %s\n", e.what());
    return 1;
  }
}
