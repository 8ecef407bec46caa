// Card offload, side by side with what a careful user does by hand: a generated 2 GiB card
// (150 x 12 MiB, 4 x 40 MiB, 1,000 x 4 KiB of random bytes) copied to two destinations and
// verified, once by a copy job and once by `cp -a` to each destination followed by
// `xxhsum -H2 -c` of each copy against the source's sums.
//
// Needs root (it mounts tmpfs file systems). ROUNDS (default 2) sets how many times each way
// runs. Usage:
//   copier_bench [tmpfs]                  everything on tmpfs (source and both destinations)
//   copier_bench slow <fuse-helper> <MB/s> [ms per flush]
//                                          both destinations behind a pass-through slowed to a
//                                          fixed write speed (and a fixed time per flush, as a
//                                          USB hard drive), compared with one slowed
//                                          destination alone
//   copier_bench disk <folder>             card and both destinations in a folder on a real
//                                          disk, the page cache dropped before each way, which
//                                          ends when the copies are durable and verified from
//                                          the device; by hand that is xxhsum -H2 of the card,
//                                          cp -a twice, sync, the cache dropped, xxhsum -c twice;
//                                          the disk's own counters show what each way read,
//                                          wrote and flushed, and how busy it kept the disk
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/copier/copier.h"
#include "orrery/db/db.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"

namespace fs = std::filesystem;
using namespace orrery;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

double cpu(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

void run_tool(const std::vector<std::string>& argv) {
  const ProcessResult r = run_process(argv);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd.substr(0, 200) + "failed: " + r.err.substr(0, 400) + r.error);
  }
}

struct Mount {
  std::string path;
  Mount(const std::string& where, const std::string& options) : path(where) {
    fs::create_directories(where);
    must(::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0, "mount " + where);
  }
  ~Mount() { ::umount2(path.c_str(), MNT_DETACH); }
};

// A FUSE pass-through of `backing` at `where`, slowed to `mbps` for writes.
struct SlowMount {
  std::string path;
  pid_t pid = -1;
  SlowMount(const std::string& helper, const std::string& backing, const std::string& where,
            int mbps, const std::string& flush_ms)
      : path(where) {
    fs::create_directories(where);
    run_tool({helper, backing, where, std::to_string(mbps), flush_ms});
  }
  ~SlowMount() { run_process({"fusermount3", "-u", "-z", path}); }
};

// Fills `dir` with the card: random bytes from a fast generator.
std::int64_t make_card(const std::string& dir) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> buf(40 * kMiB / 8);
  auto write_file = [&](const std::string& path, std::size_t size) {
    for (std::size_t i = 0; i < size / 8; ++i) {
      state += 0x9E3779B97F4A7C15ull;
      std::uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      buf[i] = z ^ (z >> 31);
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    must(fd && write_all(fd.get(), std::string_view(reinterpret_cast<char*>(buf.data()), size)),
         "write " + path);
  };
  std::int64_t total = 0;
  fs::create_directories(dir + "/DCIM/100CANON");
  fs::create_directories(dir + "/PRIVATE/M4ROOT/CLIP");
  fs::create_directories(dir + "/DCIM/101CANON");
  char name[64];
  for (int i = 0; i < 150; ++i) {
    std::snprintf(name, sizeof name, "/DCIM/100CANON/IMG_%04d.CR3", i + 1);
    write_file(dir + name, 12 * kMiB);
    total += 12 * kMiB;
  }
  for (int i = 0; i < 4; ++i) {
    std::snprintf(name, sizeof name, "/PRIVATE/M4ROOT/CLIP/C%04d.MP4", i + 1);
    write_file(dir + name, 40 * kMiB);
    total += 40 * kMiB;
  }
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "/DCIM/101CANON/THM_%04d.JPG", i + 1);
    write_file(dir + name, 4096);
    total += 4096;
  }
  return total;
}

std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Timing {
  double wall = 0, cpu = 0;
  double copying = 0;  // the job's copy pass alone
  // The disk's own counters, where known.
  double read_gib = 0, written_gib = 0, busy = 0, flushes = 0, flush_s = 0;
};

// The block device's counters (/sys/dev/block/M:m/stat): sectors read and written,
// milliseconds busy, flushes and the milliseconds they took, to show that both ways move the
// same bytes, how idle each leaves the device and what its promises of durability cost.
struct DiskCounters {
  std::string stat_path;
  struct Sample {
    double read_sectors = 0, written_sectors = 0, busy_ms = 0, flushes = 0, flush_ms = 0;
  };
  explicit DiskCounters(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
      stat_path = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                  std::to_string(minor(st.st_dev)) + "/stat";
  }
  Sample sample() const {
    Sample s;
    std::ifstream in(stat_path);
    double f[17] = {};
    std::size_t n = 0;
    while (n < 17 && in >> f[n]) ++n;
    if (n < 10) return {};
    s.read_sectors = f[2];
    s.written_sectors = f[6];
    s.busy_ms = f[9];
    s.flushes = f[15];  // zero before Linux 5.5, which did not count them
    s.flush_ms = f[16];
    return s;
  }
  // Fills `t`'s disk figures from the samples around it.
  void fill(Timing& t, const Sample& before, const Sample& after) const {
    constexpr double kSectorsPerGiB = (1 << 30) / 512.0;
    t.read_gib = (after.read_sectors - before.read_sectors) / kSectorsPerGiB;
    t.written_gib = (after.written_sectors - before.written_sectors) / kSectorsPerGiB;
    t.busy = t.wall > 0 ? (after.busy_ms - before.busy_ms) / 1000.0 / t.wall : 0;
    t.flushes = after.flushes - before.flushes;
    t.flush_s = (after.flush_ms - before.flush_ms) / 1000.0;
  }
};

// The careful user: cp -a to each destination, then the source's sums checked in each copy.
Timing by_hand(const std::string& card, const std::vector<std::string>& dests,
               const std::string& scratch) {
  const double t0 = now(), c0 = cpu(RUSAGE_CHILDREN);
  for (const auto& d : dests) run_tool({"cp", "-a", card + "/.", d});
  std::vector<std::string> argv{"xxhsum", "-H2"};
  for (const auto& f : files_below(card)) argv.push_back(f.substr(card.size() + 1));
  // xxhsum names files as given: run it from the card's folder through `env -C`.
  argv.insert(argv.begin(), {"env", "-C", card});
  const ProcessResult sums = run_process(argv);
  must(sums.ok(), "xxhsum of the card: " + sums.err);
  const std::string list = scratch + "/card.xxh128";
  std::ofstream(list) << sums.out;
  for (const auto& d : dests) run_tool({"env", "-C", d, "xxhsum", "-H2", "-q", "-c", list});
  return {now() - t0, cpu(RUSAGE_CHILDREN) - c0};
}

// Everything written reaches the disk, then the page cache is emptied, so that the next reads
// come from the device.
void drop_caches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// The careful user on a real disk: the card's sums first, both copies, everything flushed and
// the cache dropped, then both copies checked from the device.
Timing by_hand_durable(const std::string& card, const std::vector<std::string>& dests,
                       const std::string& scratch) {
  const double t0 = now(), c0 = cpu(RUSAGE_CHILDREN);
  std::vector<std::string> argv{"env", "-C", card, "xxhsum", "-H2"};
  for (const auto& f : files_below(card)) argv.push_back(f.substr(card.size() + 1));
  const ProcessResult sums = run_process(argv);
  must(sums.ok(), "xxhsum of the card: " + sums.err);
  const std::string list = scratch + "/card.xxh128";
  std::ofstream(list) << sums.out;
  for (const auto& d : dests) run_tool({"cp", "-a", card + "/.", d});
  drop_caches();
  for (const auto& d : dests) run_tool({"env", "-C", d, "xxhsum", "-H2", "-q", "-c", list});
  return {now() - t0, cpu(RUSAGE_CHILDREN) - c0};
}

Timing by_job(CopyEngine& engine, const std::string& card, const std::vector<std::string>& dests) {
  const double t0 = now(), c0 = cpu(RUSAGE_SELF);
  CopyJob job(engine, {card}, dests, "Bench", "card_offload", true);
  job.save(true);
  std::thread runner([&] { job.run(); });
  // The moment the record says "verifying" ends the copy pass (sampled every 10 ms).
  double copied = 0;
  while (!copied) {
    const auto status = job.record().status.value_or("");
    if (status != "queued" && status != "copying") copied = now();
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner.join();
  const Timing t{now() - t0, cpu(RUSAGE_SELF) - c0, copied - t0};
  const JobRecord rec = job.record();
  must(rec.status == "done" && rec.verified,
       "job ended " + rec.status.value_or("?") + ": " + rec.error.value_or(""));
  return t;
}

void clear(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

}  // namespace

// Everything below `base`; the mounts are gone when it returns.
int bench(int argc, char** argv, const std::string& base) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "tmpfs";
    ::setenv("ORRERY_HOME", (base + "/home").c_str(), 1);

    // On a real disk the card lies there too; elsewhere on tmpfs.
    std::string disk;
    if (mode == "disk") {
      if (argc < 3) throw std::runtime_error("usage: copier_bench disk <folder on the disk>");
      char tmpl[] = "orrery-copier-bench-XXXXXX";
      disk = std::string(argv[2]) + "/" + tmpl;
      must(::mkdtemp(disk.data()) != nullptr, "mkdtemp in " + std::string(argv[2]));
    }
    struct RemoveAll {
      std::string path;
      ~RemoveAll() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
      }
    } remove_disk{disk};
    std::optional<Mount> src_mount;
    if (disk.empty()) src_mount.emplace(base + "/card", "size=3g");
    struct {
      std::string path;
    } src{disk.empty() ? src_mount->path : disk + "/card"};
    fs::create_directories(src.path);
    std::printf("generating the card...\n");
    const std::int64_t total = make_card(src.path);

    Json values = defaults();
    values["volumes_root"] = base + "/volumes";
    values["internal_paths"] = Json::array();
    auto agent =
        std::make_unique<Agent>(std::make_shared<Settings>(values, base + "/home/config.json"));
    CopyEngine engine(*agent->db, agent->cfg, agent->services());

    std::printf("card: %.2f GiB in %zu files\n\n", total / double(1 << 30),
                files_below(src.path).size());
    // The machine may be shared, and a way can leave it slower for whichever runs next (memory a
    // virtual machine must take back from its host, freed blocks it must discard): the ways take
    // turns going first, each round's figures are shown, and the best of each way counts.
    const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 2;
    // Runs way `a` and way `b` (each given the round) for every round, taking turns going
    // first; prints each round and returns the best of each.
    using Way = std::function<Timing(int)>;
    auto contest = [rounds](const char* a_name, const Way& a, const char* b_name, const Way& b) {
      auto best = [](Timing x, Timing y) { return y.wall < x.wall ? y : x; };
      Timing best_a{1e9, 0}, best_b{1e9, 0};
      for (int r = 0; r < rounds; ++r) {
        Timing ta, tb;
        if (r % 2 == 0) {
          ta = a(r);
          tb = b(r);
        } else {
          tb = b(r);
          ta = a(r);
        }
        auto disk = [](const Timing& t) {
          char s[64] = "";
          if (t.read_gib || t.written_gib)
            std::snprintf(s, sizeof s, " (disk busy %.0f%%, %.0f flushes, %.2f s)", 100 * t.busy,
                          t.flushes, t.flush_s);
          return std::string(s);
        };
        std::printf("round %d (%s first): %s %.2f s%s, %s %.2f s%s\n", r + 1,
                    r % 2 ? b_name : a_name, a_name, ta.wall, disk(ta).c_str(), b_name, tb.wall,
                    disk(tb).c_str());
        best_a = best(best_a, ta);
        best_b = best(best_b, tb);
      }
      std::printf("\n");
      return std::pair{best_a, best_b};
    };
    auto row = [](const char* what, Timing t) {
      std::printf("%-58s %8.2f %8.2f", what, t.wall, t.cpu);
      if (t.copying) std::printf(" %8.2f", t.copying);
      std::printf("\n");
    };
    if (mode == "tmpfs") {
      Mount d1(base + "/d1", "size=3g"), d2(base + "/d2", "size=3g");
      const auto [job, hand] = contest(
          "job",
          [&](int) {
            const Timing t = by_job(engine, src.path, {d1.path + "/job", d2.path + "/job"});
            clear(d1.path);
            clear(d2.path);
            return t;
          },
          "by hand",
          [&](int) {
            const Timing t = by_hand(src.path, {d1.path, d2.path}, base);
            clear(d1.path);
            clear(d2.path);
            return t;
          });
      std::printf("%-58s %8s %8s %8s\n", "two destinations on tmpfs, verified (best of rounds)",
                  "seconds", "cpu s", "copying");
      row("cp -a x2, then xxhsum -H2 -c x2 (by hand)", hand);
      row("copy job", job);
      std::printf("%-58s %8.2f\n", "ratio job / by hand", job.wall / hand.wall);
      // Everything here is processor work: the job can take no less than its processor time
      // shared over every core.
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      const std::string floor =
          "the job's processor time over " + std::to_string(cores) + " cores (its least)";
      std::printf("%-58s %8.2f\n", floor.c_str(), job.cpu / cores);
    } else if (mode == "disk") {
      const std::string d1 = disk + "/d1", d2 = disk + "/d2";
      fs::create_directories(d1);
      fs::create_directories(d2);
      const DiskCounters counters(disk);
      // Each way starts with a cold cache and ends with its copies durable, so the counters
      // around it hold its own reads and writes.
      auto measured = [&](const std::function<Timing()>& way) {
        drop_caches();
        const DiskCounters::Sample before = counters.sample();
        Timing t = way();
        counters.fill(t, before, counters.sample());
        clear(d1);
        clear(d2);
        return t;
      };
      auto job_way = [&] { return by_job(engine, src.path, {d1 + "/job", d2 + "/job"}); };
      auto hand_way = [&] { return by_hand_durable(src.path, {d1, d2}, base); };
      const auto [job, hand] = contest(
          "job", [&](int) { return measured(job_way); }, "by hand",
          [&](int) { return measured(hand_way); });
      std::printf("%-58s %8s %8s %8s %8s %8s %6s %8s\n",
                  "two destinations on the disk, durable, verified (best)", "seconds", "cpu s",
                  "copying", "read GiB", "wrote", "busy", "flushes");
      auto disk_row = [](const char* what, const Timing& t) {
        char copying[16] = "";
        if (t.copying) std::snprintf(copying, sizeof copying, "%.2f", t.copying);
        std::printf("%-58s %8.2f %8.2f %8s %8.2f %8.2f %5.0f%% %8.0f\n", what, t.wall, t.cpu,
                    copying, t.read_gib, t.written_gib, 100 * t.busy, t.flushes);
      };
      disk_row("xxhsum, cp -a x2, sync, drop caches, xxhsum -c x2", hand);
      disk_row("copy job", job);
      std::printf("%-58s %8.2f\n", "ratio job / by hand", job.wall / hand.wall);
    } else if (mode == "slow" && argc > 3) {
      const std::string helper = argv[2];
      const std::string flush_ms = argc > 4 ? argv[4] : "0";
      Mount b1(base + "/b1", "size=3g"), b2(base + "/b2", "size=3g");
      SlowMount d1(helper, b1.path, base + "/d1", std::atoi(argv[3]), flush_ms);
      SlowMount d2(helper, b2.path, base + "/d2", std::atoi(argv[3]), flush_ms);
      // Folders of their own each round: the pass-through's kernel side still remembers the
      // names of the last round's, cleared behind its back.
      const auto [one, two] = contest(
          "one",
          [&](int r) {
            const Timing t = by_job(engine, src.path, {d1.path + "/one" + std::to_string(r)});
            clear(b1.path);
            return t;
          },
          "two",
          [&](int r) {
            const std::string n = std::to_string(r);
            const Timing t = by_job(engine, src.path, {d1.path + "/job" + n, d2.path + "/job" + n});
            clear(b1.path);
            clear(b2.path);
            return t;
          });
      const std::string head =
          "destinations slowed to " + std::string(argv[3]) + " MB/s, " + flush_ms + " ms per flush";
      std::printf("%-58s %8s %8s %8s\n", head.c_str(), "seconds", "cpu s", "copying");
      row("copy job, one slowed destination", one);
      row("copy job, two slowed destinations", two);
      std::printf("%-58s %8.2f\n", "ratio two / one", two.wall / one.wall);
    } else {
      throw std::runtime_error(
          "usage: copier_bench [tmpfs | slow <fuse-helper> <MB/s> [ms] | disk <folder>]");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "copier_bench: %s\n", e.what());
    return 1;
  }
}

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "copier_bench: run as root: the benchmark mounts tmpfs file systems\n");
    return 1;
  }
  char tmpl[] = "/tmp/orrery-copier-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const int rc = bench(argc, argv, tmpl);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return rc;
}
