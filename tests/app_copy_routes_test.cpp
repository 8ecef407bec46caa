// The copy routes of the control panel against the whole program: copies and card offloads
// started over HTTP run on the real copy engine into folders standing in for drives, show in the
// status document while they run, and are listed, retried and cancelled; the folder picker and
// reveal work on real folders and fake desktop tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "orrery/util/fs.h"
#include "tests/panel_fixture.h"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;

// Holds every copy job at its first read until released; installed before any job starts.
class JobGate {
 public:
  // Installs the engine's per-read hook: each call counts a read, wakes any wait_reached caller,
  // then blocks that copy thread until open() is called. It must be built before the job starts,
  // or the first reads pass ungated; the hook keeps a pointer to this gate.
  explicit JobGate(CopyEngine& engine) {
    engine.chunk_hook = [this](CopyJob&, const std::string&, std::int64_t) {
      std::unique_lock lk(mu_);
      ++reads_;
      cv_.notify_all();
      // wait releases mu_ while blocked, so open() and wait_reached() can take the lock while a
      // copy thread is held here.
      cv_.wait(lk, [&] { return open_; });
    };
  }
  // True once any read has reached the hook; false after 30 seconds, so callers ASSERT on it
  // instead of hanging on a job that never reads.
  bool wait_reached() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return reads_ > 0; });
  }
  // The flag is set under the lock before notifying, so a blocked read cannot miss it. It is never
  // cleared, so every later read passes straight through.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Hook calls so far, across every job that reads while the gate is installed.
  int reads_ = 0;
  bool open_ = false;
};

// Fixture for copy routes. Drives are folders under volumes_root, and the panel runs the agent's
// real copy engine.
class CopyRoutes : public PanelTest {
 protected:
  // Drives plugged before the panel starts, scanned into the agent's map.
  void plug_and_start(const std::vector<std::string>& names) {
    // Drives are plugged before the panel starts, and only scan_volumes puts them in the agent's
    // map, which the routes look up.
    for (const auto& n : names) plug(n);
    start_panel();
    agent->scan_volumes();
  }
  std::string mount(const std::string& name) { return volumes_root + "/" + name; }
};

// A web page's request refused for its Origin carries a whole second request as its body; that
// one has the right Host and no Origin, and must never run.
TEST_F(CopyRoutes, ARequestSmuggledInARefusedBodyStartsNoCopy) {
  tmp_.write("Volumes/Shoot/a.jpg", "aaaa");
  plug_and_start({"Shoot", "Backup"});
  const std::string p = std::to_string(agent->port);
  const std::string body =
      dump_json({{"sources", {mount("Shoot/a.jpg")}}, {"dests", {mount("Backup/c1")}}});
  // A complete request of its own: the right Host, no Origin, and a Content-Length matching its
  // JSON body. If it were read as a second request, nothing in its headers would refuse it.
  const std::string inner =
      "POST /api/copy HTTP/1.1\r\nHost: 127.0.0.1:" + p +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // The outer request's Content-Length is exactly the inner request's size, so the inner bytes are
  // the refused request's body.
  const std::string outer =
      "POST /api/copy HTTP/1.1\r\nHost: 127.0.0.1:" + p +
      "\r\nOrigin: http://evil.example\r\nContent-Length: " + std::to_string(inner.size()) +
      "\r\n\r\n";

  const std::string got = converse(agent->port, outer, inner);
  EXPECT_EQ(got.rfind("HTTP/1.1 403 ", 0), 0u) << got;
  // No id in the answer, an empty job list, no active job and no Backup/c1 folder: together they
  // show the inner copy never started.
  EXPECT_EQ(got.find("\"id\""), std::string::npos) << got;
  EXPECT_EQ(get_json("/api/jobs"), Json::array());
  EXPECT_TRUE(engine().active_jobs().empty());
  EXPECT_FALSE(fs::exists(mount("Backup/c1")));
}

TEST_F(CopyRoutes, CopyRunsShowsInStatusAndIsListedWhenDone) {
  tmp_.write("Volumes/Shoot/Day1/a.jpg", "aaaa");
  tmp_.write("Volumes/Shoot/Day1/sub/b.mov", "bbbbbbbb");
  plug_and_start({"Shoot", "Backup"});
  // The gate is in place before the POST, so the job is held at its first read and its "copying"
  // status can be read.
  JobGate gate(engine());

  const Json started = post_json(
      "/api/copy",
      {{"sources", {mount("Shoot/Day1")}}, {"dests", {mount("Backup")}}, {"title", "Day one"}});
  const std::string id = started.value("id", "");
  ASSERT_FALSE(id.empty()) << dump_json(started);
  // Status is read only after a read is known to be blocked, so the job cannot have finished
  // between start and check.
  ASSERT_TRUE(gate.wait_reached());

  const Json active = get_json("/api/status")["active"];
  ASSERT_EQ(active.size(), 1u) << dump_json(active);
  EXPECT_EQ(active[0]["id"], id);
  EXPECT_EQ(active[0]["status"], "copying");
  EXPECT_EQ(active[0]["title"], "Day one");
  EXPECT_EQ(active[0]["mode"], "copy");

  gate.open();
  const Json job = finished_job(id);
  EXPECT_EQ(job["status"], "done") << dump_json(job);
  EXPECT_EQ(job["verified"], true);
  // The destination is recorded as the chosen folder, while the source folder Day1 is recreated
  // inside it, as the next check shows.
  EXPECT_EQ(job["dest_paths"], Json({mount("Backup")}));
  EXPECT_EQ(slurp(mount("Backup/Day1/sub/b.mov")), "bbbbbbbb");
  EXPECT_EQ(get_json("/api/status")["active"], Json::array());

  // One item per source file, two here, each verified after the copy.
  const Json items = get_json("/api/job/" + id + "/items");
  ASSERT_EQ(items.size(), 2u);
  for (const Json& it : items) {
    EXPECT_EQ(it["job_id"], id);
    EXPECT_EQ(it["status"], "verified");
  }
  // An unknown job id answers an empty list, not an error.
  EXPECT_EQ(get_json("/api/job/nope/items"), Json::array());
}

TEST_F(CopyRoutes, RefusalsAnswerTheErrorShapeAndStartNothing) {
  tmp_.write("Volumes/Shoot/a.jpg", "a");
  tmp_.write("Volumes/EOS/DCIM/100/IMG_1.jpg", "i");
  plug_and_start({"Shoot", "EOS", "Backup"});
  const std::string shoot = id_of("Shoot"), eos = id_of("EOS"), backup = id_of("Backup");
  ASSERT_FALSE(eos.empty());
  // A detected copy in the history: never retried.
  JobRecord detected;
  detected.id = "detected-1";
  detected.mode = "detected";
  detected.status = "detected";
  detected.source_path = mount("Shoot");
  detected.dest_paths = {mount("Backup")};
  detected.started_at = "2024-05-01T10:00:00+00:00";
  agent->db->save_job(detected);

  // A valid offload body. Each case below changes one key through `with`, so each refusal has a
  // single cause.
  const Json offload = {{"card", eos},
                        {"dests", {backup}},
                        {"date", "2024-06-01"},
                        {"couple", "Ann"},
                        {"type", "CV"}};
  auto with = [&](Json body, const char* key, Json value) {
    body[key] = std::move(value);
    return body;
  };
  struct Case {
    std::string path;
    std::string body;
    std::string message;
  } cases[] = {
      {"/api/copy", "{}", "Choose a source and at least one destination."},
      {"/api/copy", R"({"sources": null, "dests": null})",
       "Choose a source and at least one destination."},
      {"/api/copy", dump_json(Json{{"sources", {mount("gone")}}, {"dests", {mount("Backup")}}}),
       "Source not found: " + mount("gone")},
      {"/api/copy", dump_json(Json{{"sources", {mount("Shoot")}}, {"dests", {mount("Shoot/in")}}}),
       "Destination can't be inside the source."},
      {"/api/copy", dump_json(Json{{"sources", {mount("Shoot")}}, {"dests", {mount("EOS/x")}}}),
       "CORVIDA never writes to a camera card. Choose a backup drive."},
      {"/api/copy", R"({"sources": "/a", "dests": ["/b"]})", "\"sources\" must be a list."},
      {"/api/offload", dump_json(with(offload, "card", "nope")),
       "Card not found \xE2\x80\x94 is it still inserted?"},
      {"/api/offload", dump_json(with(offload, "dests", {backup, "nope", eos})),
       "A backup drive is not connected."},
      {"/api/offload", dump_json(with(offload, "dests", {shoot, eos})),
       "The card can't be its own backup."},
      {"/api/offload", dump_json(with(offload, "dests", Json::array())),
       "Choose at least one backup drive (two is the studio rule)."},
      {"/api/offload", dump_json(with(offload, "type", "XX")), "Unknown card type XX"},
      {"/api/offload", dump_json(with(offload, "date", "2024-13-01")),
       "Wedding date must be YYYY-MM-DD"},
      {"/api/offload", dump_json(with(offload, "couple", "  ")), "Enter the couple name"},
      {"/api/retry/nope", "", "This copy can't be retried."},
      {"/api/retry/detected-1", "", "This copy can't be retried."},
  };
  // Each refusal must answer 400 with the shared error shape and the exact message.
  for (const Case& c : cases) {
    EXPECT_EQ(json_of(post(c.path, c.body), 400), error(c.message)) << c.path << " " << c.body;
  }
  // A JSON body that is not an object is refused too; only its status is checked.
  auto not_object = post("/api/copy", "[1]");
  ASSERT_TRUE(not_object);
  EXPECT_EQ(not_object->status, 400);

  // Cancelling an unknown id is not an error; it answers ok false.
  EXPECT_EQ(post_json("/api/cancel/nope", Json::object()), Json({{"ok", false}}));
  EXPECT_TRUE(engine().active_jobs().empty());
  // The one listed job is the detected record saved above: no refused request added a job.
  EXPECT_EQ(get_json("/api/jobs").size(), 1u);
  EXPECT_FALSE(fs::exists(mount("Backup/Weddings")));
}

TEST_F(CopyRoutes, OffloadPreviewThenOffloadAndItsRetryIntoTheSameCardFolder) {
  tmp_.write("Volumes/EOS/DCIM/100/IMG_1.jpg", "image one");
  plug_and_start({"EOS", "Backup A", "Backup B"});
  const std::string eos = id_of("EOS"), a = id_of("Backup A"), b = id_of("Backup B");
  const std::string type_a = mount("Backup A/Weddings/2024-06 June/Anna & Ben/CV");
  const std::string type_b = mount("Backup B/Weddings/2024-06 June/Anna & Ben/CV");
  // The couple name is percent-encoded, so its "&" stays part of the value and does not split the
  // query.
  const std::string query = "date=2024-06-01&couple=Anna%20%26%20Ben&type=CV";

  // A drive that is not connected is left out; a missing field gives nothing to show.
  EXPECT_EQ(get_json("/api/offload/preview?dest=" + a + "&dest=nope&" + query),
            Json({{"card", 1}, {"paths", {type_a + "/Card 1"}}}));
  // With the couple missing, or with no connected destination, the preview answers an empty object
  // rather than an error. Only a malformed date answers 400.
  EXPECT_EQ(get_json("/api/offload/preview?dest=" + a + "&date=2024-06-01&type=CV"),
            Json::object());
  EXPECT_EQ(get_json("/api/offload/preview?dest=nope&" + query), Json::object());
  EXPECT_EQ(get_json("/api/offload/preview?dest=" + a + "&date=June&couple=A&type=CV", 400),
            error("Wedding date must be YYYY-MM-DD"));

  // The highest card number on any of the drives counts.
  fs::create_directories(type_a + "/Card 3");
  // The next card number is one above the highest "Card N" folder on any chosen drive: Card 3 on A
  // gives Card 4 on A and B, though B has none.
  EXPECT_EQ(get_json("/api/offload/preview?dest=" + a + "&dest=" + b + "&" + query),
            Json({{"card", 4}, {"paths", {type_a + "/Card 4", type_b + "/Card 4"}}}));

  const Json started = post_json("/api/offload", {{"card", eos},
                                                  {"dests", {a, b}},
                                                  {"date", "2024-06-01"},
                                                  {"couple", "Anna & Ben"},
                                                  {"type", "CV"}});
  const Json job = finished_job(started.value("id", ""));
  EXPECT_EQ(job["status"], "done") << dump_json(job);
  EXPECT_EQ(job["title"], "Anna & Ben \xC2\xB7 CV Card 4");
  EXPECT_EQ(slurp(type_b + "/Card 4/DCIM/100/IMG_1.jpg"), "image one");

  // The retry goes into the same Card 4 folders and finds the copies already there.
  const Json again = post_json("/api/retry/" + job["id"].get<std::string>(), Json::object());
  const Json retried = finished_job(again.value("id", ""));
  EXPECT_NE(retried["id"], job["id"]);
  EXPECT_EQ(retried["status"], "done") << dump_json(retried);
  EXPECT_EQ(retried["title"], "Anna & Ben \xC2\xB7 CV Card 4 (retry)");
  EXPECT_EQ(retried["mode"], "card_offload");
  EXPECT_EQ(retried["dest_paths"], job["dest_paths"]);
  // No Card 5 and no "(2)" copy: the retry wrote into Card 4 and found the file already there.
  EXPECT_FALSE(fs::exists(type_a + "/Card 5"));
  EXPECT_FALSE(fs::exists(type_a + "/Card 4/DCIM/100/IMG_1 (2).jpg"));

  // With the card and one backup drive gone, the retry names what to connect.
  unplug("EOS");
  unplug("Backup B");
  EXPECT_EQ(json_of(post("/api/retry/" + job["id"].get<std::string>()), 400),
            error("Connect the card/drives first: " + mount("EOS") + ", " + type_b + "/Card 4"));
}

TEST_F(CopyRoutes, CancelStopsARunningCopyAndRetryRunsItAgain) {
  tmp_.write("Volumes/Shoot/a.jpg", "aaaa");
  plug_and_start({"Shoot", "Backup"});
  JobGate gate(engine());

  const std::string id =
      post_json("/api/copy", {{"sources", {mount("Shoot/a.jpg")}}, {"dests", {mount("Backup")}}})
          .value("id", "");
  // Cancel is sent while the job is held at its first read, so it reaches a running job. Opening
  // the gate lets the job see it and stop.
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(post_json("/api/cancel/" + id, Json::object()), Json({{"ok", true}}));
  gate.open();
  const Json job = finished_job(id);
  EXPECT_EQ(job["status"], "cancelled") << dump_json(job);
  // Once the job has ended, it is no longer running and cannot be cancelled.
  EXPECT_EQ(post_json("/api/cancel/" + id, Json::object()), Json({{"ok", false}}));

  const Json retried = finished_job(post_json("/api/retry/" + id, Json::object()).value("id", ""));
  EXPECT_EQ(retried["status"], "done") << dump_json(retried);
  // A retry's title is the original's with " (retry)" appended.
  EXPECT_EQ(retried["title"], "Copy a.jpg (retry)");
  EXPECT_EQ(slurp(mount("Backup/a.jpg")), "aaaa");
}

// Sources are kept as a list: a folder whose name holds " + " is retried as itself, and a
// record stored before the list was kept (the joined text only) still retries.
TEST_F(CopyRoutes, RetryKeepsEverySourceAsItWas) {
  tmp_.write("Volumes/Shoot/Smith + Jones/a.jpg", "aaaa");
  tmp_.write("Volumes/Shoot/b.jpg", "bbbb");
  plug_and_start({"Shoot", "Backup"});
  const std::string smith = mount("Shoot/Smith + Jones"), b = mount("Shoot/b.jpg");

  const Json first =
      finished_job(post_json("/api/copy", {{"sources", {smith, b}}, {"dests", {mount("Backup")}}})
                       .value("id", ""));
  EXPECT_EQ(first["status"], "done") << dump_json(first);
  // What the panel shows and the cloud receives is unchanged.
  EXPECT_EQ(first["source_path"], smith + " + " + b);

  const Json again = post_json("/api/retry/" + first["id"].get<std::string>(), Json::object());
  const Json retried = finished_job(again.value("id", ""));
  EXPECT_EQ(retried["status"], "done") << dump_json(again) << dump_json(retried);
  EXPECT_EQ(retried["source_path"], first["source_path"]);

  // A record with only the joined source text, saved with both optional arguments empty. Its
  // single source holds " + " and must still be retried as one folder.
  JobRecord old;
  old.id = "job-0123456789ab";
  old.mode = "copy";
  old.title = "Old";
  old.source_path = smith;
  old.dest_paths = {mount("Backup/Old")};
  old.status = "failed";
  old.started_at = "2024-01-01T00:00:00+00:00";
  agent->db->save_job(old, std::nullopt, std::nullopt);
  const Json old_retry =
      finished_job(post_json("/api/retry/" + old.id, Json::object()).value("id", ""));
  EXPECT_EQ(old_retry["status"], "done") << dump_json(old_retry);
  // The retry copies the folder itself, name included, into the recorded destination.
  EXPECT_EQ(slurp(mount("Backup/Old/Smith + Jones/a.jpg")), "aaaa");
}

TEST_F(CopyRoutes, BrowseListsRootsAndFoldersSortedWithTheirParents) {
  tmp_.mkdir("user/Desktop");
  tmp_.mkdir("user/Pictures");
  // A plain file named like a user folder is not listed among the roots.
  tmp_.write("user/Movies", "not a folder");
  tmp_.mkdir("Volumes/EOS/DCIM");
  plug_and_start({"Backup", "EOS"});

  // Roots are the connected drives in the agent's order, then the user folders Desktop and
  // Pictures, both marked internal.
  Json want_roots = Json::array();
  for (const DriveRecord& d : agent->volume_records_copy())
    want_roots.push_back({{"name", d.volume_name}, {"path", d.mount_point}, {"kind", d.kind}});
  ASSERT_EQ(want_roots.size(), 2u);
  for (const char* name : {"Desktop", "Pictures"})
    want_roots.push_back(
        {{"name", name}, {"path", tmp_.sub("user/") + name}, {"kind", "internal"}});
  // The roots answer has an empty path, a null parent and no file count.
  EXPECT_EQ(get_json("/api/browse"),
            Json({{"path", ""}, {"parent", nullptr}, {"dirs", want_roots}, {"files", 0}}));

  // Hidden entries are skipped, a link to a folder counts as a file, names sort lower-cased.
  const std::string pick = tmp_.mkdir("pick");
  for (const char* d : {"b", "C", "a",
                        "\xC3\x89"
                        "b\xC3\xA8ne",
                        "\xC3\xA9"
                        "a",
                        ".hidden_dir"})
    tmp_.mkdir(std::string("pick/") + d);
  tmp_.write("pick/A.txt", "x");
  tmp_.write("pick/.hidden", "x");
  // A link to a folder is counted as a file and not listed as a folder. Files counts A.txt and the
  // link, with hidden entries left out.
  fs::create_directory_symlink(pick + "/b", pick + "/link");
  Json dirs = Json::array();
  for (const char* d : {"a", "b", "C",
                        "\xC3\xA9"
                        "a",
                        "\xC3\x89"
                        "b\xC3\xA8ne"})
    dirs.push_back({{"name", d}, {"path", pick + "/" + d}});
  // The requested path is echoed as given, trailing slash included, while its parent is worked out
  // without that slash.
  EXPECT_EQ(get_json("/api/browse?path=" + httplib::detail::encode_query_param(pick + "/")),
            Json({{"path", pick + "/"}, {"parent", tmp_.path()}, {"dirs", dirs}, {"files", 2}}));

  // The parent of "/" is "", which is the roots list. Repeated trailing slashes are ignored, so
  // "/tmp//" has parent "/".
  struct Parent {
    std::string path;
    Json parent;
  } parents[] = {{"/", ""},
                 {"/tmp", "/"},
                 {"/tmp//", "/"},
                 {tmp_.path(), tmp_.path().substr(0, tmp_.path().rfind('/'))}};
  for (const Parent& p : parents)
    EXPECT_EQ(get_json("/api/browse?path=" + p.path)["parent"], p.parent) << p.path;

  // A file and a path that does not exist both answer "Not a folder".
  for (const std::string& bad : {pick + "/A.txt", pick + "/missing"})
    EXPECT_EQ(get_json("/api/browse?path=" + bad, 400), error("Not a folder")) << bad;
  // Skipped when running as root, which can list a folder with mode 0. The mode is restored
  // afterwards so the temporary tree can be removed.
  if (!is_root()) {
    const std::string locked = tmp_.mkdir("locked");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(get_json("/api/browse?path=" + locked, 400),
              error("macOS blocked access to this folder (give CORVIDA Full Disk Access)."));
    ::chmod(locked.c_str(), 0755);
  }
}

TEST_F(CopyRoutes, RevealShowsTheItemInTheFileManager) {
  const std::string file = tmp_.write("Volumes/Backup/Day 1/a b.jpg", "x");
  start_panel();
  FakeTools tools;
  tools.add("gdbus", "log_call \"$0\" \"$@\"");
  EXPECT_EQ(post_json("/api/reveal", {{"path", file}}), Json({{"ok", true}}));
  const std::string uri = "file://" + mount("Backup/Day%201/a%20b.jpg");
  EXPECT_EQ(tools.calls(),
            "gdbus call --session --dest org.freedesktop.FileManager1 --object-path "
            "/org/freedesktop/FileManager1 --method org.freedesktop.FileManager1.ShowItems ['" +
                uri + "'] \n");

  // Without the file manager's interface, the folder that holds the item is opened.
  tools.add("gdbus", "exit 1");
  tools.add("xdg-open", "log_call \"$0\" \"$@\"");
  EXPECT_EQ(post_json("/api/reveal", {{"path", file}}), Json({{"ok", true}}));
  EXPECT_NE(tools.calls().find("xdg-open " + real_path(mount("Backup/Day 1")) + "\n"),
            std::string::npos)
      << tools.calls();

  // With both tools failing, a missing file, or no path at all, the answer is the same 400 error.
  tools.add("xdg-open", "exit 3");
  const Json failed = error("File isn't on a drive connected to this Mac.");
  EXPECT_EQ(json_of(post("/api/reveal", dump_json(Json{{"path", file}})), 400), failed);
  EXPECT_EQ(json_of(post("/api/reveal", dump_json(Json{{"path", mount("gone.jpg")}})), 400),
            failed);
  EXPECT_EQ(json_of(post("/api/reveal", "{}"), 400), failed);
}

}  // namespace
}  // namespace orrery::test
