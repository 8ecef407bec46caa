// What the cloud component reads from and writes to the catalogue: folder rows and their
// listings, seed paging, label pulls and marking everything for sending again.
#include <gtest/gtest.h>

#include <cstdio>

#include "orrery/sync/sync.h"
#include "orrery/util/text.h"
#include "tests/sync_fixture.h"

namespace orrery {
namespace {

// Fixture helpers on top of the shared sync fixture: `drive` adds catalogue drives, and
// `seed_rows` fills the fake cloud's seed table for the paging tests.
class SyncRows : public test::SyncFixture {
 protected:
  // Inserts a drive whose id, volume name and mount point all come from `id`. `kind` defaults to
  // "external"; MarkEverythingDirty passes "card" for its second drive.
  void drive(const std::string& id, const std::string& kind = "external") {
    DriveRecord d;
    d.id = id;
    d.volume_name = id;
    d.kind = kind;
    d.mount_point = "/Volumes/" + id;
    db->upsert_drive(d);
  }

  // `n` seed rows of a drive, ten parts per folder.
  static void seed_rows(FakeCloud& server, const std::string& drive_id, int n) {
    // Row i lands in folder DCIM/(i/10) as part i%10, so rows run in path-then-part order. For
    // example, i=23 gives DCIM/002 part 3 with listing "f23.jpg\t1\t2", and row 99 is DCIM/009
    // part 9.
    for (int i = 0; i < n; ++i) {
      char path[32];
      // Zero padding keeps the byte order of the paths equal to their numeric order.
      std::snprintf(path, sizeof path, "DCIM/%03d", i / 10);
      server.put_folder_row(Json{{"drive_id", drive_id},
                                 {"path", path},
                                 {"part", i % 10},
                                 {"listing", "f" + std::to_string(i) + ".jpg\t1\t2"}});
    }
  }
};

TEST_F(SyncRows, FolderRowsHoldFiveHundredFilesEach) {
  struct Case {
    int files;
    std::vector<int> rows;
  } cases[] = {{0, {}}, {1, {1}}, {500, {500}}, {501, {500, 1}}, {1001, {500, 500, 1}}};
  for (const auto& c : cases) {
    std::string id = "d" + std::to_string(c.files);
    {
      auto tx = db->write();
      for (int i = 0; i < c.files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "A/f%05d.jpg", i);
        // Size i and time 100+i let each row's totals be worked out below. The five-digit names
        // keep byte order equal to i order, so the first line of each part is file number `first`.
        db->put_file(id, name, i, 100.0 + i);
      }
      // Neighbours that must not count: a subfolder, the root, a gone file.
      db->put_file(id, "A/sub/x.jpg", 1, 1.0);
      db->put_file(id, "top.jpg", 1, 1.0);
      db->put_file(id, "A/gone.jpg", 1, 1.0);
      db->remove_file(id, "A/gone.jpg");
    }

    // One Json row comes back per part of 500 files, counting only live files directly in "A".
    auto rows = sync->_folder_rows(id, "A");
    ASSERT_EQ(rows.size(), c.rows.size()) << c.files;
    int first = 0;
    for (std::size_t part = 0; part < rows.size(); ++part) {
      const Json& r = rows[part];
      int n = c.rows[part];
      EXPECT_EQ(r["drive_id"], id);
      EXPECT_EQ(r["path"], "A");
      EXPECT_EQ(r["part"], part);
      EXPECT_EQ(r["files"], n);
      // Sizes are the file numbers; times 100 above them.
      EXPECT_EQ(r["bytes"], static_cast<std::int64_t>(n) * (2 * first + n - 1) / 2);
      // Times rise with the file number, so the newest is the part's last file. For example, part
      // 2 of the 1001 case has first=1000 and n=1, giving 1100.
      EXPECT_EQ(r["newest"], 100 + first + n - 1);
      auto lines = split(r["listing"].get<std::string>(), '\n');
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(n));
      char want[64];
      std::snprintf(want, sizeof want, "f%05d.jpg\t%d\t%d", first, first, 100 + first);
      EXPECT_EQ(lines[0], want);
      first += n;
    }
  }
  // The keys must come out in exactly this order, as items() yields them.
  std::vector<std::string> keys;
  Json row = sync->_folder_rows("d1", "A").at(0);
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"drive_id", "path", "part", "files", "bytes", "newest",
                                            "listing"}));
  // The root folder is the empty path, and only top.jpg sits directly in it.
  EXPECT_EQ(sync->_folder_rows("d1", "")[0]["listing"], "top.jpg\t1\t1");
}

TEST_F(SyncRows, ListingNamesAreCleaned) {
  // Times are cut toward zero (-1.9 gives -1), a missing time lists as 0, and tabs, newlines and
  // carriage returns become spaces. Invalid UTF-8 bytes become U+FFFD in both the names and the
  // path.
  db->put_file("d", "F\xff/B tab\there.jpg", 7, -1.9);
  db->put_file("d", "F\xff/a\nline\rbreak.jpg", 8, std::nullopt);
  db->put_file("d", "F\xff/bad\xc3(.jpg", 9, 1700000000.99);
  auto rows = sync->_folder_rows("d", "F\xff");
  ASSERT_EQ(rows.size(), 1u);
  // Names in byte order, each line exactly three fields.
  EXPECT_EQ(rows[0]["listing"],
            "B tab here.jpg\t7\t-1\n"
            "a line break.jpg\t8\t0\n"
            "bad\xef\xbf\xbd(.jpg\t9\t1700000000");
  EXPECT_EQ(rows[0]["path"], "F\xef\xbf\xbd");
  // The byte total is 7+8+9. The newest time is the largest truncated time.
  EXPECT_EQ(rows[0]["bytes"], 24);
  EXPECT_EQ(rows[0]["newest"], 1700000000);
  EXPECT_NO_THROW(dump_json(rows[0]));

  EXPECT_EQ(CloudSync::_clean("a\tb\nc\rd\xff"), "a b c d\xef\xbf\xbd");
  // Values are cleaned at every depth, but the object key keeps its raw byte. Each byte of the
  // invalid pair c0 af becomes its own U+FFFD.
  Json deep = {{"k\xff", {"ok", "\xc0\xaf", {{"x", 1.5}}, nullptr, true}}};
  Json want = {{"k\xff", {"ok", "\xef\xbf\xbd\xef\xbf\xbd", {{"x", 1.5}}, nullptr, true}}};
  EXPECT_EQ(CloudSync::_deep_text(deep), want);
  // Non-strings pass through unchanged.
  EXPECT_EQ(CloudSync::_text(Json(42)), Json(42));
}

TEST_F(SyncRows, SeedCursorAndQuery) {
  // The cursor is the path, a 0x01 byte, then the part padded to six digits. A null path counts as
  // empty, and the part may arrive as a string. Parts with more than six digits are kept whole.
  EXPECT_EQ(seed_cursor(Json{{"path", ""}, {"part", 7}}), std::string("\x01") + "000007");
  EXPECT_EQ(seed_cursor(Json{{"path", nullptr}, {"part", "7"}}), std::string("\x01") + "000007");
  EXPECT_EQ(seed_cursor(Json{{"path", "DCIM/100"}, {"part", 3}}),
            "DCIM/100\x01"
            "000003");
  EXPECT_EQ(seed_cursor(Json{{"path", "x"}, {"part", 1234567}}),
            "x\x01"
            "1234567");
  // Unreserved characters stay as they are, a space becomes "+", and every other byte becomes %XX
  // in uppercase hex, one escape per UTF-8 byte.
  EXPECT_EQ(form_encode("a_b.c-d~Z9"), "a_b.c-d~Z9");
  EXPECT_EQ(form_encode("DCIM/1 2\x01"
                        "000003"),
            "DCIM%2F1+2%01000003");
  EXPECT_EQ(form_encode("\xc3\xa9&=+%"), "%C3%A9%26%3D%2B%25");
}

TEST_F(SyncRows, SeedPagesEndOnAShortOrEmptyPage) {
  struct Case {
    int rows;
    std::vector<std::size_t> pages;
  } cases[] = {{0, {}}, {99, {99}}, {100, {100}}, {250, {100, 100, 50}}};
  for (const auto& c : cases) {
    FakeCloud server;
    server.start();
    cfg->update(Json{{"cloud_url", server.url()}});
    // A drive id with a space, a slash and é exercises the query encoding. The "other" drive's
    // rows must never show up.
    seed_rows(server, "card one/\xc3\xa9", c.rows);
    seed_rows(server, "other", 5);

    auto next = sync->pull_drive_files("card one/\xc3\xa9");
    std::vector<Json> got;
    std::vector<std::size_t> sizes;
    while (auto page = next()) {
      // Lazy: the next page is asked for only when the consumer comes back.
      EXPECT_EQ(server.requests().size(), sizes.size() + 1);
      sizes.push_back(page->size());
      got.insert(got.end(), page->begin(), page->end());
    }
    // Once ended, the puller keeps returning nullopt without asking the server again.
    EXPECT_EQ(next(), std::nullopt);  // stays ended, without another request
    EXPECT_EQ(sizes, c.pages) << c.rows;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.rows));
    for (int i = 0; i < c.rows; ++i)
      EXPECT_EQ(got[i]["listing"], "f" + std::to_string(i) + ".jpg\t1\t2");

    // A full page is followed by one more request, an empty or short one ends it.
    auto reqs = server.requests("/api/agent/seed");
    // Examples of the request count: 0 or 99 rows take one request, 100 rows take two (the second
    // returns empty), and 250 rows take three.
    ASSERT_EQ(reqs.size(), c.rows / 100 + 1u);
    EXPECT_EQ(reqs[0].target, "/api/agent/seed?d=card+one%2F%C3%A9&after=");
    if (c.rows >= 100) {  // row 99 is part 9 of DCIM/009
      // The next page's `after` is the encoded seed cursor of the last row already received.
      EXPECT_EQ(reqs[1].target, "/api/agent/seed?d=card+one%2F%C3%A9&after=DCIM%2F009%01000009");
    }
    for (const auto& r : reqs)
      EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + FakeCloud::TOKEN);
  }

  // Errors reach the consumer as they happen.
  cloud.fail_next("/api/agent/seed", 500, "down");
  cfg->update(Json{{"cloud_url", cloud.url()}});
  auto next = sync->pull_drive_files("d1");
  // Creating the puller sends nothing; the error only surfaces on the first next().
  EXPECT_THROW(next(), HttpError);
}

TEST_F(SyncRows, LabelsUpdateKnownDrivesOnly) {
  drive("d1");
  drive("d2");
  // Old values are set so the test can show which drives the pull touched.
  db->x("UPDATE drives SET label = 'old', notes = 'keep?' WHERE id IN ('d1', 'd2')");
  cloud.put_label(Json{{"id", "d1"}, {"label", "Red"}, {"location", "Shelf 3"}});
  cloud.put_label(Json{{"id", "d9"}, {"label", "Unknown"}});
  sync->pull_labels();
  auto row = [&](const char* id) {
    return *db->one("SELECT label, location, notes FROM drives WHERE id = ?", {id});
  };
  // Notes the pull did not carry end up null, not kept, and unknown d9 is never inserted.
  EXPECT_EQ(row("d1"), (Json{{"label", "Red"}, {"location", "Shelf 3"}, {"notes", nullptr}}));
  EXPECT_EQ(row("d2")["label"], "old");
  EXPECT_FALSE(db->one("SELECT 1 FROM drives WHERE id = 'd9'"));

  // A row without an id fails the pull; the rows before it stay.
  cloud.fail_next("/api/agent/labels", 200,
                  R"([{"id": "d2", "label": "Blue", "notes": "n"}, {"label": "x"}])");
  auto e = [&] {
    try {
      sync->pull_labels();
    } catch (const KindedError& e) {
      return e.kind;
    }
    return std::string("no error");
  }();
  EXPECT_EQ(e, "KeyError");
  // d2 was written before the failing row, and that write is not undone.
  EXPECT_EQ(row("d2"), (Json{{"label", "Blue"}, {"location", nullptr}, {"notes", "n"}}));
  cloud.fail_next("/api/agent/labels", 200, "null");
  // A null body counts as no labels.
  EXPECT_NO_THROW(sync->pull_labels());
}

TEST_F(SyncRows, MarkEverythingDirty) {
  drive("ext");
  drive("card", "card");
  {
    auto tx = db->write();
    db->put_file("ext", "top.jpg", 1, 1.0);
    db->put_file("ext", "DCIM/a.jpg", 1, 1.0);
    db->put_file("ext", "DCIM/b.jpg", 1, 1.0);
    db->put_file("ext", "old/gone.jpg", 1, 1.0);
    db->remove_file("ext", "old/gone.jpg");
    db->put_file("card", "DCIM/c.jpg", 1, 1.0);
  }
  // This clears what the writes above queued, so only mark_everything_dirty's own effects remain.
  // The cloud_folders row is there to show it gets dropped.
  db->x("DELETE FROM cloud_dirty");
  db->x("DELETE FROM outbox");
  db->x("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES ('ext', 'DCIM', 3)");

  sync->mark_everything_dirty();
  EXPECT_FALSE(db->one("SELECT 1 FROM cloud_folders"));
  // Each folder with live files on the external drive gets one dirty row. old/ has none, since its
  // only file was removed, and the card drive gets no rows at all.
  auto dirty = db->q("SELECT drive_id, folder FROM cloud_dirty ORDER BY drive_id, folder");
  EXPECT_EQ(Json(dirty), Json::parse(R"([{"drive_id": "ext", "folder": ""},
                                         {"drive_id": "ext", "folder": "DCIM"}])"));
  auto queued = db->q("SELECT tbl, key, payload FROM outbox");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["tbl"], "drives");
  EXPECT_EQ(queued[0]["key"], "ext");
  // One drives row is queued for the external drive, carrying the machine it is mounted on.
  EXPECT_EQ(parse_json(queued[0]["payload"].get<std::string>())["mounted_on"], "machine-1");

  // A second call must add no duplicate dirty or outbox rows.
  sync->mark_everything_dirty();  // nothing doubles
  EXPECT_EQ(db->q("SELECT 1 FROM cloud_dirty").size(), 2u);
  EXPECT_EQ(db->q("SELECT 1 FROM outbox").size(), 1u);
}

}  // namespace
}  // namespace orrery
