// The terminal entry, for now a short look at what the agent will work with: it opens the data
// folder, the settings and the catalogue, and lists the mounted volumes with their ids. The agent
// and the control panel take its place once they exist.
#include <cstdio>
#include <string>
#include <vector>

#include "orrery/config.h"
#include "orrery/db.h"
#include "orrery/drives.h"
#include "orrery/util/errors.h"
#include "orrery/util/log.h"

namespace {

std::string gb(const std::optional<std::int64_t>& bytes) {
  if (!bytes) return "?";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(*bytes) / 1e9);
  return buf;
}

}  // namespace

int main() {
  using namespace orrery;
  try {
    std::vector<std::string> warnings;
    auto cfg = load("", &warnings);
    Logger log(log_path());
    for (const auto& w : warnings) log.log(w);
    std::printf("CORVIDA %s\n", APP_VERSION);
    std::printf("Data folder:   %s\n", app_dir().c_str());
    std::printf("Settings:      %s\n", config_path().c_str());
    std::string cloud = cfg->text("cloud_url");
    std::printf("Cloud service: %s\n", cloud.empty() ? "(none configured)" : cloud.c_str());

    DB db(db_path());
    db.upgrade();
    auto drives = db.one("SELECT COUNT(*) AS n FROM drives");
    auto files = db.one("SELECT COUNT(*) AS n FROM files WHERE present = 1");
    std::printf("Catalogue:     %s (%lld drive(s), %lld present file(s))\n", db_path().c_str(),
                static_cast<long long>((*drives)["n"].get<std::int64_t>()),
                static_cast<long long>((*files)["n"].get<std::int64_t>()));

    std::string mid = machine_id(), mname = machine_name();
    DriveRecord internal = internal_drive(*cfg, mid, mname);
    std::printf("This computer: %s, id %s, user %s\n", mname.c_str(), mid.c_str(),
                operator_name().c_str());
    std::printf("Internal disk: %s  %s, %s free\n", internal.id.c_str(),
                gb(internal.total_bytes).c_str(), gb(internal.free_bytes).c_str());

    std::string root = cfg->text("volumes_root");
    std::vector<std::string> skipped;
    auto volumes = mounted_volumes(*cfg, &db, &skipped);
    std::printf("Volumes under %s: %zu\n", root.c_str(), volumes.size());
    for (const auto& v : volumes) {
      std::printf("  %-8s %-24s %-20s %-6s %s, %s free%s\n  %8s %s\n", v.kind.c_str(), v.id.c_str(),
                  v.volume_name.c_str(), v.filesystem.c_str(), gb(v.total_bytes).c_str(),
                  gb(v.free_bytes).c_str(), v.writable ? "" : ", read-only", "",
                  v.mount_point.c_str());
    }
    for (const auto& s : skipped) std::printf("  disk image, left out: %s\n", s.c_str());
    log.log("listed " + std::to_string(volumes.size()) + " volume(s) under " + root);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "CORVIDA could not start: %s\n", describe_error(e).c_str());
    return 1;
  }
}
