/*
 * Tests the settings store and the small lookups beside it. First runs write every default key in
 * a fixed order to a private file, and loading merges the file's lists with the defaults, keeps
 * unknown keys and never rewrites the file. Damaged or wrongly typed files fall back to defaults
 * with warnings, and a damaged file is kept aside at the next save. Concurrent changes all persist
 * and a failed save leaves the old file in place. The service address lookup, machine identity and
 * data folder paths under ORRERY_HOME are checked too.
 */
#include "orrery/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "orrery/util/fs.h"
#include "orrery/util/json.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::ScopedEnv;
using test::slurp;
using test::TempDir;

// Returns only the permission bits (07777 masks off the file type), so results compare directly
// with 0600 or 0700; a failed stat is recorded as a test failure and yields the bits of a zeroed
// struct.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Settings, FirstRunWritesDefaultsInOrder) {
  TempDir tmp;
  std::string path = tmp.sub("data/config.json");
  auto s = load(path);
  const Json file = parse_json(slurp(path));
  std::vector<std::string> keys;
  // Keys are gathered in the order the parsed object yields them, so the expected list checks the
  // order written to the file.
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cloud_url",
                                            "cloud_token",
                                            "cloud_email",
                                            "cloud_team",
                                            "volumes_root",
                                            "internal_paths",
                                            "removed_drives",
                                            "ignore_volumes",
                                            "ignore_names",
                                            "ignore_prefixes",
                                            "ignore_dirs",
                                            "ignore_dir_suffixes",
                                            "thumbs_enabled",
                                            "thumbs_upload",
                                            "thumbs_per_scan",
                                            "verify_copies",
                                            "scrub_on_plug",
                                            "copy_chunk_mb",
                                            "card_types",
                                            "offload_root_folder",
                                            "offload_destinations",
                                            "port",
                                            "reindex_hours",
                                            "safe_copies",
                                            "write_mhl"}));
  EXPECT_EQ(slurp(path), dump_json_indented(defaults(), 2));
  // The 17 characters are the opening brace, a newline, two spaces of indent and the quoted first
  // key with its colon and space, which checks the indent width and that cloud_url comes first.
  EXPECT_EQ(slurp(path).substr(0, 17), "{\n  \"cloud_url\": ");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(tmp.sub("data")), 0700u);
  EXPECT_EQ(s->texts("ignore_dirs").size(), 16u);
  EXPECT_EQ(s->integer("port"), 8770);
}

TEST(Settings, LoadMergesListsKeepsExtraKeysAndLeavesFileAlone) {
  TempDir tmp;
  const std::string text =
      R"({"ignore_names": [".DS_Store", "Thumbs.db"], "port": 9000, "my_key": {"a": 1},)"
      R"( "ignore_volumes": null})";
  std::string path = tmp.write("config.json", text);
  auto s = load(path);
  auto names = s->texts("ignore_names");
  // The merged list holds 11 entries, starting with the file's first name and ending with its
  // second.
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[0], ".DS_Store");
  EXPECT_EQ(names[10], "Thumbs.db");
  EXPECT_EQ(s->texts("ignore_dirs").size(), 16u);  // missing in the file
  // A null in the file counts as absent, so the default list of 7 volumes serves.
  EXPECT_EQ(s->texts("ignore_volumes").size(), 7u);
  EXPECT_EQ(s->integer("port"), 9000);
  EXPECT_EQ(slurp(path), text);  // loading never rewrites

  // The extra key stays after every default key and is written back.
  s->update({{"cloud_email", "a@b.c"}});
  Json saved = parse_json(slurp(path));
  // After a save, the default keys come first and the unknown key is written last.
  EXPECT_EQ(saved.items().begin().key(), "cloud_url");
  EXPECT_EQ(std::prev(saved.end()).key(), "my_key");
  EXPECT_EQ(saved["my_key"]["a"], 1);
  EXPECT_EQ(saved["cloud_email"], "a@b.c");
}

// A hand edit with a typo must not lose the sign-in, the folders or the removed drives: the
// defaults serve, one warning names the file, and the next save keeps the damaged file aside.
TEST(Settings, DamagedFileServesDefaultsAndIsKeptAsideAtTheNextSave) {
  TempDir tmp;
  int round = 0;
  // None of these four texts parses to an object: broken syntax, an array, a bare string and an
  // empty file.
  for (const std::string bad : {"{not json", "[1, 2]", "\"text\"", ""}) {
    std::string path = tmp.write("config.json", bad);
    std::vector<std::string> warnings;
    auto s = load(path, &warnings);
    EXPECT_EQ(s->snapshot(), defaults()) << bad;
    ASSERT_EQ(warnings.size(), 1u) << bad;
    EXPECT_NE(warnings[0].find(path), std::string::npos) << warnings[0];
    EXPECT_EQ(slurp(path), bad);
    s->update({{"port", 9001}});
    // A second save checks that the kept copy is made only once and is not replaced by the already
    // repaired file.
    s->update({{"port", 9002}});  // kept once, not again at every save
    EXPECT_EQ(parse_json(slurp(path))["port"], 9002);
    // Earlier rounds' copies are never replaced: each round's goes to the next free name.
    const std::string kept = path + ".damaged" + (round ? "-" + std::to_string(round + 1) : "");
    EXPECT_EQ(slurp(kept), bad) << kept;
    EXPECT_EQ(mode_of(kept), 0600u);  // it may hold the cloud token
    ++round;
  }
}

TEST(Settings, WrongTypesFallBackToDefaultsWithAWarning) {
  TempDir tmp;
  std::string path =
      tmp.write("config.json",
                R"({"internal_paths": 5, "port": "x", "verify_copies": 1, "ignore_dirs": "Cache",)"
                R"( "card_types": ["CV", 7]})");
  std::vector<std::string> warnings;
  auto s = load(path, &warnings);
  EXPECT_EQ(s->get("internal_paths"), Json::array());
  EXPECT_EQ(s->integer("port"), 8770);
  EXPECT_TRUE(s->flag("verify_copies"));
  EXPECT_EQ(s->texts("ignore_dirs").size(), 16u);
  // From the mixed list only the text element "CV" survives.
  EXPECT_EQ(s->texts("card_types"), std::vector<std::string>{"CV"});
  EXPECT_EQ(warnings.size(), 4u);
}

TEST(Settings, ConcurrentChangesAllLand) {
  TempDir tmp;
  auto s = load(tmp.sub("config.json"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads make 25 changes each, so the last value each thread writes to its own key is
      // 24.
      for (int i = 0; i < 25; ++i) s->change([&](Json& v) { v["k" + std::to_string(t)] = i; });
    });
  for (auto& th : threads) th.join();
  Json saved = parse_json(slurp(tmp.sub("config.json")));
  for (int t = 0; t < 4; ++t) EXPECT_EQ(saved["k" + std::to_string(t)], 24);
  // No temporary file is left behind once all the saves have finished.
  EXPECT_NE(::access(tmp.sub("config.tmp").c_str(), F_OK), 0);
}

TEST(Settings, SaveFailureKeepsThePreviousFile) {
  TempDir tmp;
  std::string dir = tmp.mkdir("data");
  auto s = load(dir + "/config.json");
  std::string before = slurp(dir + "/config.json");
  // A folder already sitting at the temporary file's name makes creating that file fail, so the
  // save throws before config.json is touched.
  tmp.mkdir("data/config.tmp");  // the temporary file cannot be created
  EXPECT_THROW(s->update({{"port", 1}}), std::system_error);
  EXPECT_EQ(slurp(dir + "/config.json"), before);
  EXPECT_EQ(s->integer("port"), 1);  // kept in memory; the next save writes it
}

TEST(ServiceUrl, EnvironmentThenServiceFile) {
  TempDir tmp;
  {
    // Surrounding spaces and trailing slashes are trimmed from the environment value.
    ScopedEnv env("ORRERY_CLOUD", "  https://cloud.example//  ");
    EXPECT_EQ(_service_url(), "https://cloud.example");
  }
  tmp.write("service.txt", "\n https://studio.example/ \n");
  EXPECT_EQ(service_url_in(tmp.path()), "https://studio.example");
  // A line starting with # is not taken as an address, so the result is empty.
  tmp.write("service.txt", "# https://studio.example");
  EXPECT_EQ(service_url_in(tmp.path()), "");
  EXPECT_EQ(service_url_in(tmp.sub("missing")), "");
  ScopedEnv empty("ORRERY_CLOUD", "");
  // An empty environment variable falls back to the service file in the program's own folder.
  EXPECT_EQ(_service_url(), service_url_in(program_dir()));
}

TEST(Identity, StableWithoutPlatformTools) {
  EXPECT_EQ(machine_id(), machine_id());
  EXPECT_EQ(machine_id().size(), 36u);
  EXPECT_FALSE(machine_name().empty());
  EXPECT_FALSE(operator_name().empty());
}

TEST(DataFolder, OrreryHomeOnLinux) {
  // With ORRERY_HOME set, the data folder is that path and the config, database and log files all
  // sit directly in it.
  ScopedEnv home("ORRERY_HOME", "/srv/studio");
  EXPECT_EQ(app_dir(), "/srv/studio");
  EXPECT_EQ(config_path(), "/srv/studio/config.json");
  EXPECT_EQ(db_path(), "/srv/studio/orrery.sqlite");
  EXPECT_EQ(log_path(), "/srv/studio/orrery.log");
}

}  // namespace
}  // namespace orrery
