// The copier tests' sandbox: a real agent over a temporary data folder, a volumes root whose
// folders stand for drives, and a copy engine, with helpers to read back jobs, rows and events.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "orrery/agent/agent.h"
#include "orrery/config/config.h"
#include "orrery/copier/copier.h"
#include "orrery/db/db.h"
#include "orrery/util/hash.h"
#include "tests/support.h"

namespace orrery::test {

// Random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

inline void set_mtime(const std::string& path, double t) {
  const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// File operations without hard links, as on vfat: every link is refused with EPERM.
struct NoHardLinks : FileOpsWrapper {
  explicit NoHardLinks(FileOps& target = system_file_ops()) : FileOpsWrapper(target) {}
  int link(int, const char*, int, const char*) override {
    errno = EPERM;
    return -1;
  }
};

class CopierSandbox {
 public:
  // `settings` are laid over the defaults; the volumes root holds the drives "A" and "B".
  explicit CopierSandbox(const Json& settings = Json::object(), ComponentMakers makers = {})
      : env_("ORRERY_HOME", home.path()) {
    drive_a = vols.mkdir("A");
    drive_b = vols.mkdir("B");
    Json values = defaults();
    values["volumes_root"] = vols.path();
    values["internal_paths"] = Json::array();
    for (const auto& [k, v] : settings.items()) values[k] = v;
    agent = std::make_unique<Agent>(std::make_shared<Settings>(values, home.sub("config.json")), "",
                                    std::move(makers));
    engine = std::make_unique<CopyEngine>(*agent->db, agent->cfg, agent->services());
  }
  ~CopierSandbox() { engine.reset(); }

  // Lists the volumes root so that A, B (and any card made there) are known drives.
  void scan() { agent->scan_volumes(); }

  // A job run to its end on this thread.
  JobRecord run(const std::vector<std::string>& sources, const std::vector<std::string>& dests,
                const std::string& title = "T", bool contents_only = false) {
    CopyJob job(*engine, sources, dests, title, "copy", contents_only);
    job.save(true);
    job.run();
    return stored(job.id);
  }

  // Waits until no job runs, then answers the stored record.
  JobRecord finish(const std::string& id) {
    EXPECT_TRUE(wait_for([&] { return !engine->busy(); }, std::chrono::seconds(60)));
    return stored(id);
  }

  JobRecord stored(const std::string& id) {
    for (auto& j : agent->db->jobs(1000))
      if (j.id == id) return j;
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  std::vector<Row> items(const std::string& id) {
    return agent->db->q("SELECT * FROM copy_items WHERE job_id = ? ORDER BY rowid", {id});
  }

  std::vector<Row> events(const std::string& kind) {
    return agent->db->q("SELECT * FROM events WHERE kind = ? ORDER BY id", {kind});
  }

  TempDir home, vols;
  std::string drive_a, drive_b;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<CopyEngine> engine;

 private:
  ScopedEnv env_;
};

// Every name below `dir`, relative, sorted (folders end with "/").
inline std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string rel = stack.back();
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((dir + "/" + rel).c_str()), &::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      const std::string r = rel + name;
      ::lstat((dir + "/" + r).c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        out.push_back(r + "/");
        stack.push_back(r + "/");
      } else {
        out.push_back(r);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orrery::test
