// The catalogue routes of the control panel against the whole program: folders under a temporary
// volumes root are plugged in, scanned and indexed by the real agent, and the drives list,
// removal with its typed confirmation, restore, edit, the folder view, browsing with copy counts,
// search, deletions, dedupe, reindex and the activity feed are asked over real HTTP.
#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <optional>

#include "tests/panel_fixture.h"
#include "tools/fake_cloud/fake_cloud.h"

namespace orrery::test {
namespace {

class CatalogueRoutes : public PanelTest {
 protected:
  // A file on a drive folder with a chosen modification time.
  void put(const std::string& rel, const std::string& content, long mtime = 1700000000) {
    const std::string path = tmp_.write("Volumes/" + rel, content);
    utimbuf times{mtime, mtime};
    ::utime(path.c_str(), &times);
  }
  // Scans the volumes root and indexes every drive queued.
  void scan_and_index() {
    agent->scan_volumes();
    while (agent->_index_one(0)) {
    }
  }
  void start(const std::vector<std::string>& drives) {
    for (const auto& d : drives) plug(d);
    start_panel();
    scan_and_index();
  }
  // Takes a drive out (its folder and files go) and lets the agent notice.
  void eject(const std::string& name) {
    unplug(name);
    agent->scan_volumes();
  }
  Json listed(const std::string& id) {
    for (const Json& d : get_json("/api/drives"))
      if (d["id"] == id) return d;
    return nullptr;
  }
  Json remove(const std::string& id, const Json& body, int status = 200) {
    return post_json("/api/drive/" + id + "/remove", body, status);
  }
};

TEST_F(CatalogueRoutes, DrivesAreListedConnectedFirstThenByNameWithoutCards) {
  put("zeta/a.jpg", "a");
  put("Alpha/b.jpg", "bb");
  put("Old/c.jpg", "ccc");
  tmp_.mkdir("Volumes/EOS/DCIM");
  start({"BKP_A", "zeta", "Alpha", "Old", "EOS"});
  const std::string old = id_of("Old");
  eject("Old");
  EXPECT_EQ(post_json("/api/drive/" + id_of("BKP_A"),
                      {{"label", "Backup A"}, {"location", "desk"}, {"notes", "blue"}}),
            Json({{"ok", true}}));

  std::vector<std::string> names;
  for (const Json& d : get_json("/api/drives"))
    names.push_back(d["label"].is_string() ? d["label"].get<std::string>()
                                           : d["volume_name"].get<std::string>());
  // Byte order: capitals before small letters.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Backup A", "zeta", "Old"}));

  const Json backup = listed(id_of("BKP_A"));
  EXPECT_EQ(backup["location"], "desk");
  EXPECT_EQ(backup["notes"], "blue");
  EXPECT_EQ(backup["mounted"], 1);
  const Json gone = listed(old);
  EXPECT_EQ(gone["mounted"], 0);
  EXPECT_EQ(gone["file_count"], 1);
  EXPECT_EQ(gone["used_bytes"], 3);
  ASSERT_TRUE(gone["last_seen"].is_string());

  // Empty values clear what was there.
  post_json("/api/drive/" + id_of("BKP_A"), {{"label", ""}, {"location", "desk 2"}});
  EXPECT_EQ(listed(id_of("BKP_A"))["label"], nullptr);
  EXPECT_EQ(listed(id_of("BKP_A"))["location"], "desk 2");
}

TEST_F(CatalogueRoutes, RemovalAsksForTheDrivesNameTyped) {
  put("BKP_A/x.jpg", "xx");
  put("BKP_B/y.jpg", "yy");
  start({"BKP_A", "BKP_B"});
  const std::string a = id_of("BKP_A"), b = id_of("BKP_B");
  post_json("/api/drive/" + a, {{"label", "Backup A"}});
  post_json("/api/drive/" + b, {{"label", "Backup B"}});

  const std::string exactly = "Type the drive's name exactly to confirm.";
  struct Case {
    std::string id;
    Json body;
    std::optional<std::string> refused;  // none: removed
  };
  const std::vector<Case> cases = {
      {a, Json::object(), exactly},
      {a, {{"confirm", nullptr}}, exactly},
      {a, {{"confirm", "Backup"}}, exactly},
      {a, {{"confirm", "Backup B"}}, exactly},
      {a, {{"confirm", "bkp_b"}}, exactly},
      {"drv-never-seen", {{"confirm", "  "}}, "Type the drive's name to confirm."},
      {"drv-never-seen", Json::object(), "Type the drive's name to confirm."},
      {agent->internal->id,
       {{"confirm", agent->internal_copy().display_name()}},
       "This Mac's own disk can't be removed. Change its folders in Settings instead."},
      {a, {{"confirm", "  backup a\t"}}, std::nullopt},
      {b, {{"confirm", "BKP_b"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + dump_json(c.body));
    const Json got = remove(c.id, c.body, c.refused ? 400 : 200);
    if (c.refused) {
      EXPECT_EQ(got, error(*c.refused));
    }
  }
  EXPECT_EQ(listed(a), nullptr);
  EXPECT_EQ(listed(b), nullptr);

  // The answer names what went; a drive without a row is removed by any name typed.
  put("BKP_C/z.jpg", "z");
  scan_and_index();
  const std::string c = id_of("BKP_C");
  EXPECT_EQ(dump_json(remove(c, {{"confirm", "bkp_c"}})),
            dump_json({{"ok", true}, {"id", c}, {"name", "BKP_C"}, {"files", 1}}));
  // A drive known by no name at all goes by its id.
  agent->db->x("INSERT INTO drives (id, kind, mounted) VALUES ('drv-Nameless', 'external', 0)");
  EXPECT_EQ(remove("drv-Nameless", {{"confirm", ""}}, 400), error(exactly));
  EXPECT_EQ(remove("drv-Nameless", {{"confirm", "drv-nameless"}})["name"], "drv-nameless");
  EXPECT_EQ(
      dump_json(remove("drv-never-seen", {{"confirm", "Old drive"}})),
      dump_json({{"ok", true}, {"id", "drv-never-seen"}, {"name", "Old drive"}, {"files", 0}}));

  const Json feed = get_json("/api/events?limit=1");
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0]["kind"], "drive_removed");
  EXPECT_EQ(feed[0]["drive_id"], "drv-never-seen");
}

// Remembering a removal keeps the drive out when it is plugged in again; skip false lets it
// back, and so does a restore.
TEST_F(CatalogueRoutes, SkipDecidesWhetherARemovedDriveComesBack) {
  put("Keep/a.jpg", "a");
  put("Back/b.jpg", "b");
  start({"Keep", "Back"});
  const std::string keep = id_of("Keep"), back = id_of("Back");
  remove(keep, {{"confirm", "keep"}});
  remove(back, {{"confirm", "back"}, {"skip", false}});
  unplug("Keep");
  unplug("Back");
  agent->scan_volumes();
  EXPECT_EQ(listed(keep), nullptr);
  EXPECT_EQ(listed(back), nullptr);

  put("Keep/a.jpg", "a");
  put("Back/b.jpg", "b");
  scan_and_index();
  EXPECT_EQ(listed(keep), nullptr);
  ASSERT_NE(listed(back), nullptr);
  EXPECT_EQ(listed(back)["file_count"], 1);

  EXPECT_EQ(post_json("/api/drive/" + keep + "/restore", Json::object()), Json({{"ok", true}}));
  eject("Keep");
  put("Keep/a.jpg", "a");
  scan_and_index();
  ASSERT_NE(listed(keep), nullptr);
  EXPECT_EQ(listed(keep)["file_count"], 1);
}

TEST_F(CatalogueRoutes, FoldersSumPresentFilesPerFolderDownToTheDepthAsked) {
  put("Main/A/x.jpg", "1", 1700000100);
  put("Main/A/B/y.jpg", "22", 1700000300);
  put("Main/A/B/z.jpg", "333", 1700000200);
  put("Main/Y/June/Anna/CV/k.jpg", "4444", 1700000050);
  put("Main/top.txt", "55555");
  start({"Main"});
  const std::string m = id_of("Main");

  const Json one = get_json("/api/drive/" + m + "/folders?depth=1");
  EXPECT_EQ(dump_json(one), dump_json(Json::parse(R"([
    {"folder": "A", "files": 3, "bytes": 6, "newest": 1700000300.0},
    {"folder": "Y", "files": 1, "bytes": 4, "newest": 1700000050.0}])")));
  std::vector<std::string> folders;
  for (const Json& f : get_json("/api/drive/" + m + "/folders")) folders.push_back(f["folder"]);
  EXPECT_EQ(folders, (std::vector<std::string>{"A", "A/B", "Y/June/Anna"}));
  EXPECT_EQ(get_json("/api/drive/" + m + "/folders?depth=0")[0]["files"], 4);
  EXPECT_EQ(get(("/api/drive/" + m + "/folders?depth=two")).value().status, 500);
  EXPECT_EQ(get_json("/api/drive/drv-unknown/folders"), Json::array());
}

// The copy counts of a folder's entries against drives that hold all, part or none of them,
// connected or not.
TEST_F(CatalogueRoutes, BrowseCountsTheCopiesOfEachEntryOnOtherDrives) {
  put("Main/A/x.jpg", "1", 1700000100);
  put("Main/A/B/y.jpg", "22", 1700000300);
  put("Main/A/B/z.jpg", "333", 1700000200);
  put("Main/A/C/w.jpg", "4444");
  put("Main/a/lower.jpg", "5");
  put("Full/A/x.jpg", "1");
  put("Full/A/B/y.jpg", "22");
  put("Full/A/B/z.jpg", "333");
  put("Part/A/B/y.jpg", "22");
  put("Part/Other/x.jpg", "1");
  put("Other/A/B/y.jpg", "2");  // another size
  start({"Main", "Full", "Part", "Other"});
  const std::string m = id_of("Main"), full = id_of("Full");
  eject("Full");  // on the shelf: it still counts

  const Json entries = get_json("/api/drive/" + m + "/browse?prefix=A");
  EXPECT_EQ(dump_json(entries), dump_json(Json::parse(R"([
    {"name": "B", "is_folder": true, "files": 2, "bytes": 5, "newest": 1700000300.0,
     "copies": 2, "partial": 2, "copy_drives": [")" + full +
                                                      R"("]},
    {"name": "C", "is_folder": true, "files": 1, "bytes": 4, "newest": 1700000000.0,
     "copies": 1, "partial": 0, "copy_drives": []},
    {"name": "x.jpg", "is_folder": false, "files": 1, "bytes": 1, "newest": 1700000100.0,
     "copies": 2}])")));
  EXPECT_EQ(get_json("/api/drive/" + m + "/browse?prefix=A/"), entries);

  // The top: folders first by name without case, the prefix compared with case.
  std::vector<std::string> names;
  for (const Json& e : get_json("/api/drive/" + m + "/browse")) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a"}));
  EXPECT_EQ(get_json("/api/drive/" + m + "/browse?prefix=a")[0]["name"], "lower.jpg");
  // y.jpg lies in A/B on three drives, z.jpg on two.
  const Json inside = get_json("/api/drive/" + m + "/browse?prefix=A/B/");
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0]["copies"], 3);
  EXPECT_EQ(inside[1]["copies"], 2);

  // A file and a folder of one name are two entries (as a catalogue seeded from two
  // moments may hold them).
  agent->db->put_file(id_of("Part"), "Other/x.jpg/inner.jpg", 6, 1.0);
  const Json other = get_json("/api/drive/" + id_of("Part") + "/browse?prefix=Other");
  ASSERT_EQ(other.size(), 2u);
  EXPECT_EQ(other[0]["is_folder"], true);
  EXPECT_EQ(other[1]["is_folder"], false);
}

// At most 20,000 entries, folders first, however many files the folder holds.
TEST_F(CatalogueRoutes, BrowseAnswersAtMostTwentyThousandEntriesFoldersFirst) {
  start({"Big"});
  const std::string big = id_of("Big");
  {
    auto tx = agent->db->write();
    for (int i = 0; i < 20005; ++i)
      agent->db->put_file(big, "Shoot/a" + std::to_string(i) + ".jpg", 1, 1.0);
    agent->db->put_file(big, "Shoot/zz/inner.jpg", 1, 1.0);
  }
  const Json entries = get_json("/api/drive/" + big + "/browse?prefix=Shoot");
  ASSERT_EQ(entries.size(), 20000u);
  EXPECT_EQ(entries[0]["name"], "zz");
  EXPECT_EQ(entries[1]["name"], "a0.jpg");
  EXPECT_EQ(entries[2]["name"], "a1.jpg");
}

TEST_F(CatalogueRoutes, SearchFindsFilesOnDrivesThatAreNotConnected) {
  put("Shelf/2024/Wedding/IMG_0001.JPG", "photo", 1700000500);
  put("Shelf/2024/Wedding/notes.txt", "n");
  put("Desk/Elsewhere/IMG_0001.JPG", "photo");
  start({"Shelf", "Desk"});
  const std::string shelf = id_of("Shelf");
  post_json("/api/drive/" + shelf, {{"label", "Archive 2024"}, {"location", "cabinet B"}});
  eject("Shelf");

  EXPECT_EQ(get_json("/api/search?q=a"), Json::array());
  EXPECT_EQ(get_json("/api/search?q=%20i%20"), Json::array());
  const Json found = get_json("/api/search?q=%20img_0001%20");
  ASSERT_EQ(found.size(), 2u);
  // Newest first: the shelf's copy has the later time.
  EXPECT_EQ(dump_json(found[0]), dump_json(Json::parse(R"({
    "name": "IMG_0001.JPG", "path": "2024/Wedding/IMG_0001.JPG", "size": 5,
    "mtime": 1700000500.0, "drive_id": ")" + shelf + R"(", "drive_label": "Archive 2024",
    "drive_kind": "external", "mounted": 0, "location": "cabinet B", "copies": 2})")));
  EXPECT_EQ(found[1]["mounted"], 1);
  EXPECT_EQ(get_json("/api/search?q=wedding").size(), 2u);
}

TEST_F(CatalogueRoutes, DeletionsAndEventsComeNewestFirst) {
  put("Main/keep.jpg", "k");
  put("Main/Day/gone.jpg", "gone!");
  start({"Main"});
  const std::string m = id_of("Main");
  std::filesystem::remove(volumes_root + "/Main/Day/gone.jpg");
  agent->reindex(m);
  while (agent->_index_one(0)) {
  }

  const Json del = get_json("/api/deletions");
  ASSERT_EQ(del.size(), 1u) << dump_json(del);
  EXPECT_EQ(del[0]["name"], "gone.jpg");
  EXPECT_EQ(del[0]["folder"], "Day");
  EXPECT_EQ(del[0]["how"], "missing");
  EXPECT_EQ(del[0]["bytes"], 5);
  EXPECT_EQ(del[0]["drive_label"], "Main");
  EXPECT_EQ(get_json("/api/deletions?limit=0"), Json::array());

  for (int i = 0; i < 7; ++i) agent->db->event("test", "event " + std::to_string(i));
  const Json five = get_json("/api/events?limit=5");
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[0]["message"], "event 6");
  EXPECT_EQ(five[4]["message"], "event 2");
  EXPECT_GT(get_json("/api/events?limit=-1").size(), 7u);
  for (const char* bad : {"/api/events?limit=5x", "/api/deletions?limit=", "/api/jobs?limit=1.5"})
    EXPECT_EQ(get(bad).value().status, 500) << bad;
}

TEST_F(CatalogueRoutes, ReindexQueuesTheDriveAskedOrEveryConnectedOne) {
  start({"One", "Two"});
  const std::string one = id_of("One"), two = id_of("Two");
  EXPECT_EQ(post_json("/api/reindex", {{"drive_id", one}}), Json({{"ok", true}}));
  EXPECT_EQ(agent->queued_copy(), std::set<std::string>({one}));
  while (agent->_index_one(0)) {
  }
  // A body that is not JSON, or not sent as JSON, asks for every drive.
  httplib::Client c("127.0.0.1", agent->port);
  auto r = c.Post("/api/reindex", dump_json({{"drive_id", one}}), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(agent->queued_copy(), std::set<std::string>({one, two, agent->internal->id}));
  while (agent->_index_one(0)) {
  }
  EXPECT_EQ(json_of(post("/api/reindex", "{not json"), 200), Json({{"ok", true}}));
  EXPECT_EQ(agent->queued_copy().size(), 3u);
}

class CatalogueDedupe : public CatalogueRoutes {
 protected:
  // Two entries of one drive (same name, same size), the second without files or notes.
  void duplicate_entries() {
    for (const char* id : {"drv-first", "drv-second"})
      agent->db->x(
          "INSERT INTO drives (id, volume_name, kind, total_bytes, mounted) "
          "VALUES (?, 'Twin', 'external', 2000000000000, 0)",
          {id});
    agent->db->put_file("drv-first", "a.jpg", 1, 1.0);
  }
};

TEST_F(CatalogueDedupe, RemovesDuplicateEntriesHereWithoutACloud) {
  start({});
  duplicate_entries();
  EXPECT_EQ(dump_json(post_json("/api/dedupe", Json::object())),
            dump_json({{"ok", true}, {"removed", 1}, {"local", 1}, {"cloud", 0}}));
  EXPECT_NE(listed("drv-first"), nullptr);
  EXPECT_EQ(listed("drv-second"), nullptr);
}

TEST_F(CatalogueDedupe, AsksTheCloudAndSaysWhenItNeedsUpdating) {
  FakeCloud cloud;
  cloud.start();
  settings->update({{"cloud_url", cloud.url()}, {"cloud_token", FakeCloud::TOKEN}});
  start({});
  duplicate_entries();
  cloud.set_dedupe_removed(4);
  EXPECT_EQ(dump_json(post_json("/api/dedupe", Json::object())),
            dump_json({{"ok", true}, {"removed", 4}, {"local", 1}, {"cloud", 4}}));

  cloud.fail_next("/api/agent/dedupe", 404, "Not Found");
  EXPECT_EQ(post_json("/api/dedupe", Json::object(), 502),
            error("The cloud needs updating: run cloudflare/setup once more on the main Mac."));
  cloud.fail_next("/api/agent/dedupe", 500, "down for a moment");
  const Json failed = post_json("/api/dedupe", Json::object(), 502);
  EXPECT_NE(failed["error"].get<std::string>().find("500"), std::string::npos) << failed;
}

}  // namespace
}  // namespace orrery::test
