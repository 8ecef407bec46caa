// Catalogue write and read speed on a real disk: put_file into a catalogue of a million rows
// (commits every 10,000 rows as the indexer's batches, or one transaction), the indexer's known
// map of a million-row drive, and the sqlite3 shell doing the same inserts for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/bench_support.h"
#include "orrery/db/db.h"
#include "orrery/util/process.h"

namespace orrery {
namespace {

constexpr int kRows = 1'000'000;

// The scratch folder, with a way to start a catalogue file afresh.
struct BenchDir : bench::BenchDir {
  std::string fresh(const std::string& name) {
    std::string p = path + "/" + name;
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(p + suffix);
    return p;
  }
};

BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

// A studio-like layout: 500 files per card folder, several folders per couple.
std::string file_path(int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf,
                "Weddings/2024-%02d/Couple %04d/Card %d/DCIM/100CANON/IMG_%06d.CR3", i / 100000 + 1,
                i / 2500, i / 500 % 5 + 1, i);
  return buf;
}

std::int64_t file_size(int i) {
  return 20'000'000 + std::int64_t{i} * 7919 % 10'000'000;
}
double file_mtime(int i) {
  return 1714550000.0 + i * 0.25;
}

void fill(DB& db, const std::string& drive, int first, int count, int commit_every) {
  for (int i = first; i < first + count;) {
    auto tx = db.write();
    for (int n = 0; n < commit_every && i < first + count; ++n, ++i)
      db.put_file(drive, file_path(i), file_size(i), file_mtime(i));
  }
}

// A million-row catalogue of one drive, built once for the read benchmarks.
const std::string& catalogue() {
  static const std::string path = [] {
    std::string p = bench_dir().fresh("catalogue.sqlite");
    DB db(p);
    db.upgrade();
    DriveRecord d;
    d.id = "drive-a";
    d.volume_name = "Archive";
    db.upsert_drive(d);
    fill(db, "drive-a", 0, kRows, 10'000);
    db.refresh_drive_totals("drive-a");  // as the index worker does after a run
    return p;
  }();
  return path;
}

void BM_PutFileFresh(benchmark::State& state) {
  int commit_every = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<DB>(bench_dir().fresh("put.sqlite"));
    db->upgrade();
    state.ResumeTiming();
    fill(*db, "drive-a", 0, kRows, commit_every);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PutFileFresh)
    ->ArgName("commit_every")
    ->Arg(10'000)
    ->Arg(kRows)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_KnownFiles(benchmark::State& state) {
  DB db(catalogue());
  std::size_t n = 0;
  for (auto _ : state) {
    auto known = db.known_files("drive-a");
    n = known.size();
    benchmark::DoNotOptimize(known);
  }
  if (n != static_cast<std::size_t>(kRows)) state.SkipWithError("known map incomplete");
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_KnownFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

// 100,000 new files of another drive written into the existing million-row catalogue.
void BM_PutFileIntoCatalogue(benchmark::State& state) {
  DB db(catalogue());
  constexpr int kNew = 100'000;
  int round = 0;
  for (auto _ : state) fill(db, "drive-b" + std::to_string(round++), 0, kNew, 10'000);
  state.SetItemsProcessed(state.iterations() * kNew);
}
BENCHMARK(BM_PutFileIntoCatalogue)->Iterations(2)->Unit(benchmark::kMillisecond);

// 100,000 files of the million-row drive written again with a new size (a re-index that finds
// them changed): the upsert's update path.
void BM_PutFileChanged(benchmark::State& state) {
  DB db(catalogue());
  constexpr int kChanged = 100'000;
  for (auto _ : state) {
    for (int i = 0; i < kChanged;) {
      auto tx = db.write();
      for (int n = 0; n < 10'000 && i < kChanged; ++n, ++i)
        db.put_file("drive-a", file_path(i * 10), file_size(i) + 1, file_mtime(i) + 5);
    }
  }
  state.SetItemsProcessed(state.iterations() * kChanged);
}
BENCHMARK(BM_PutFileChanged)->Iterations(2)->Unit(benchmark::kMillisecond);

std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The sqlite3 shell running the same upserts as put_file, as SQL text in one transaction.
void BM_Sqlite3Shell(benchmark::State& state) {
  std::string script = bench_dir().path + "/inserts.sql";
  {
    std::ofstream f(script, std::ios::binary | std::ios::trunc);
    f << "BEGIN;\n";
    for (int i = 0; i < kRows; ++i) {
      std::string path = file_path(i);
      auto slash = path.rfind('/');
      std::string name = path.substr(slash + 1), folder = path.substr(0, slash);
      f << "INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, "
           "folder) VALUES ('drive-a', "
        << sql_text(path) << ", " << sql_text(name) << ", 'cr3', " << file_size(i) << ", "
        << std::to_string(file_mtime(i)) << ", 1, '2024-05-01T10:00:00+00:00', " << sql_text(folder)
        << ") ON CONFLICT (drive_id, path) DO UPDATE SET size = excluded.size, mtime = "
           "excluded.mtime, present = 1, updated_at = excluded.updated_at, folder = "
           "excluded.folder;\n"
           "INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES ('drive-a', "
        << sql_text(folder) << ");\n";
    }
    f << "COMMIT;\n";
  }
  for (auto _ : state) {
    std::string db_path = bench_dir().fresh("shell.sqlite");
    {
      DB db(db_path);  // same schema, WAL
      db.upgrade();
    }
    auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sqlite3", db_path, ".read " + script});
    auto end = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(("sqlite3 failed: " + r.error + r.err).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  std::filesystem::remove(script);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3Shell)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orrery

BENCHMARK_MAIN();
