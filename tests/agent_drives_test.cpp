// Drive tracking: folders under a temporary volumes root are plugged in and taken out between
// direct calls of scan_volumes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "orrery/platform/platform.h"
#include "tests/agent_fixture.h"

namespace orrery::test {
namespace {

// The system's own platform, except that it reports chosen disk images and their properties.
class ImagePlatform : public Platform {
 public:
  // Each override except volume_properties and disk_image_mount_points forwards to the Linux
  // platform in real_, so only disk-image detection and volume properties are under the test's
  // control.
  bool is_macos() const override { return real_->is_macos(); }
  // Records every mount point asked about so a test can count how often a volume was examined; a
  // mount point with an entry in props gets those properties, any other falls through to the real
  // platform.
  Json volume_properties(const std::string& mount_point) override {
    std::lock_guard lk(mu);
    asked.push_back(mount_point);
    auto it = props.find(mount_point);
    return it != props.end() ? it->second : real_->volume_properties(mount_point);
  }
  // Returns a copy taken under the lock, so a test can change the image list between scans while
  // the agent reads it.
  std::vector<std::string> disk_image_mount_points() override {
    std::lock_guard lk(mu);
    return images;
  }
  bool set_hidden(const std::string& path) override { return real_->set_hidden(path); }
  std::optional<std::string> platform_uuid() override { return real_->platform_uuid(); }
  std::optional<std::string> computer_name() override { return real_->computer_name(); }
  std::string default_volumes_root() const override { return real_->default_volumes_root(); }
  std::string data_dir() const override { return real_->data_dir(); }
  std::string internal_filesystem() const override { return real_->internal_filesystem(); }
  bool reveal(const std::string& path) override { return real_->reveal(path); }

  // Guards images, props and asked; tests take it whenever they change those lists from outside.
  std::mutex mu;
  std::vector<std::string> images;
  std::map<std::string, Json> props;
  std::vector<std::string> asked;

 private:
  // Built along with the double, so the real platform lives exactly as long as this ImagePlatform.
  std::unique_ptr<Platform> real_ = make_linux_platform();
};

using DrivesTest = AgentTest;

// Follows one drive through connect, repeated scans while connected, eject after a label change,
// and reconnect, checking the drives row, outbox, events, watcher and index queue at each step.
TEST_F(DrivesTest, PlugStayEjectAndPlugAgain) {
  Agent& a = make();
  plug("Shoot 01");
  tmp_.write("Volumes/Shoot 01/a.jpg", "x");
  a.scan_volumes();
  std::string id = id_of("Shoot 01");
  ASSERT_FALSE(id.empty());
  // Kept as a shared pointer so later scans can be checked to hand back this same record rather
  // than a rebuilt one.
  auto rec = a.volumes_copy().at(id);

  // Both timestamps equal clock_text because the fixture replaces the database clock with a
  // function returning that string.
  auto row = *a.db->one("SELECT * FROM drives WHERE id = ?", {id});
  EXPECT_EQ(row["mounted"], 1);
  EXPECT_EQ(row["last_seen"], clock_text);
  EXPECT_EQ(row["first_seen"], clock_text);
  auto pushed = outbox("drives");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["mounted"], true);
  EXPECT_EQ(pushed[0]["mounted_on"], a.machine_id);
  // A mount event carries the drive's free bytes and no file count.
  auto mounts = events("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["message"], "'Shoot 01' connected to " + a.machine_name);
  EXPECT_EQ(mounts[0]["drive_id"], id);
  EXPECT_EQ(mounts[0]["bytes"], *rec->free_bytes);
  EXPECT_TRUE(mounts[0]["count"].is_null());
  EXPECT_EQ(outbox("events").back()["machine_name"], a.machine_name);
  // A connected external drive is watched and queued for indexing exactly once.
  EXPECT_EQ(watcher->log(), std::vector<std::string>{"watch " + id});
  EXPECT_EQ(a.queued_copy(), std::set<std::string>{id});

  // Staying connected: nothing new is written.
  const auto last_item = count("SELECT MAX(id) FROM outbox");
  a.scan_volumes();
  a.scan_volumes();
  EXPECT_EQ(count("SELECT MAX(id) FROM outbox"), last_item);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  // Compares the shared pointers themselves, so equality means the record object was kept.
  EXPECT_EQ(a.volumes_copy().at(id), rec);  // the same shared record

  // A label is set before unplugging so the eject message can show that the label takes the place
  // of the volume name.
  a.set_drive_info(id, "Client A", std::nullopt, std::nullopt);
  unplug("Shoot 01");
  // Moving the clock shows last_seen is restamped on eject, while first_seen keeps the earlier
  // value, as checked after reconnect.
  clock_text = "2024-05-01T11:00:00+00:00";
  a.scan_volumes();
  EXPECT_TRUE(a.volumes_copy().empty());
  row = *a.db->one("SELECT * FROM drives WHERE id = ?", {id});
  EXPECT_EQ(row["mounted"], 0);
  EXPECT_EQ(row["last_seen"], clock_text);
  pushed = outbox("drives");
  EXPECT_EQ(pushed.back()["mounted"], false);
  EXPECT_TRUE(pushed.back()["mounted_on"].is_null());
  auto ejects = events("eject");
  ASSERT_EQ(ejects.size(), 1u);
  EXPECT_EQ(ejects[0]["message"], "'Client A' disconnected");
  // Unlike the mount event, the eject event has no byte count.
  EXPECT_TRUE(ejects[0]["bytes"].is_null());
  EXPECT_EQ(watcher->log().back(), "unwatch " + id);

  // Back again: the label from the database names it.
  plug("Shoot 01");
  // Reconnecting finds the existing row by its id, so first_seen stays at the first clock value
  // and the stored label names the drive.
  a.scan_volumes();
  EXPECT_EQ(events("mount").back()["message"], "'Client A' connected to " + a.machine_name);
  // count returns the first column of the first row, here the 0 or 1 result of the comparison.
  EXPECT_EQ(count("SELECT first_seen = '2024-05-01T10:00:00+00:00' FROM drives WHERE id = ?", {id}),
            1);
}

// A camera card gets a card- id and a mount event, but no outbox push, no watch and no indexing;
// when it is removed its row is deleted and no eject event is written.
TEST_F(DrivesTest, CardIsOnlyStoredAndAnnounced) {
  // Raising CARD_MAX_BYTES to its largest value lets the temporary folder pass the size test
  // whatever its reported size; it is restored right after the scan so later code sees the old
  // limit.
  const std::int64_t saved = CARD_MAX_BYTES;
  CARD_MAX_BYTES = INT64_MAX;
  Agent& a = make();
  tmp_.mkdir("Volumes/EOS_DIGITAL/DCIM/100CANON");
  a.scan_volumes();
  CARD_MAX_BYTES = saved;
  std::string id = id_of("EOS_DIGITAL");
  // rfind from position 0 can only match at the start, so this checks that the id begins with
  // "card-".
  ASSERT_EQ(id.rfind("card-", 0), 0u);
  auto rec = a.volumes_copy().at(id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ? AND kind = 'card'", {id}), 1);
  auto mounts = events("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["message"], "Camera card 'EOS_DIGITAL' inserted");
  // For a card the event reports total bytes, not free bytes as for an external drive.
  EXPECT_EQ(mounts[0]["bytes"], *rec->total_bytes);
  EXPECT_TRUE(outbox("drives").empty());
  EXPECT_TRUE(watcher->log().empty());
  EXPECT_TRUE(a.queued_copy().empty());
  // reindex with no argument queues the drives it would index; only the internal disk ends up
  // queued, so the card is left out.
  a.reindex();  // cards are never indexed
  EXPECT_EQ(a.queued_copy(), std::set<std::string>{a.internal->id});

  unplug("EOS_DIGITAL");
  a.scan_volumes();
  // The card row is deleted, where an external drive's row stays with mounted set to 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = ?", {id}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);
  EXPECT_TRUE(a.volumes_copy().empty());
}

TEST_F(DrivesTest, SetDriveInfo) {
  Agent& a = make();
  plug("Archive");
  a.scan_volumes();
  std::string id = id_of("Archive");
  // An empty label ends up NULL in the row and in the pushed payload, while the in-memory record
  // keeps an empty string.
  a.set_drive_info(id, "", "Shelf 3", std::nullopt);
  auto row = *a.db->one("SELECT label, location, notes FROM drives WHERE id = ?", {id});
  EXPECT_TRUE(row["label"].is_null());
  EXPECT_EQ(row["location"], "Shelf 3");
  EXPECT_TRUE(row["notes"].is_null());
  auto info = outbox("drive_info");
  ASSERT_EQ(info.size(), 1u);
  // Comparing the dumped text checks key order and the explicit nulls, not only the values.
  EXPECT_EQ(
      dump_json(info[0]),
      dump_json(Json{{"id", id}, {"label", nullptr}, {"location", "Shelf 3"}, {"notes", nullptr}}));
  auto rec = a.volumes_copy().at(id);
  EXPECT_EQ(rec->label, "");
  EXPECT_EQ(rec->location, "Shelf 3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM events"), 1);  // only the mount

  unplug("Archive");
  a.scan_volumes();
  // With the label empty, the eject message falls back to the volume name.
  EXPECT_EQ(events("eject")[0]["message"], "'Archive' disconnected");

  // An id with no drive row: no row is created and no second drive_info is pushed.
  a.set_drive_info("drv-unknown", "x", "y", "z");
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = 'drv-unknown'"), 0);
  EXPECT_EQ(outbox("drive_info").size(), 1u);
}

// The volumes root is pointed at a plain file so scanning fails; the test passes once the agent's
// own polling has logged the error.
TEST_F(DrivesTest, ScanErrorIsLoggedByThePoll) {
  Agent& a = make();
  // tmp_.write returns the path of the file it wrote, which becomes the volumes root.
  settings->update({{"volumes_root", tmp_.write("not-a-folder", "x")}});
  a.cloud_dedupe_delay = 3600;
  a.start();
  // wait_for polls the condition; the expectation fails if the line never shows up in the log
  // file.
  EXPECT_TRUE(
      wait_for([&] { return log_text().find("volume scan error: ") != std::string::npos; }));
}

// A drive cloned with its marker shows up as two volumes with one id: neither may take the
// other's catalogue, and the user is told which one was left out and what to do.
TEST_F(DrivesTest, AClonedDriveIsSetAsideNotMerged) {
  Agent& a = make();
  plug("Shoot");
  tmp_.write("Volumes/Shoot/a.jpg", "x");
  a.scan_volumes();
  const std::string id = id_of("Shoot");
  // The original's marker is read from here and copied onto the clone.
  const std::string original = volumes_root + "/Shoot";
  ASSERT_FALSE(id.empty());

  // Listed before the original (names in order), with the original's marker.
  plug("Copy");
  tmp_.write("Volumes/Copy/b.jpg", "y");
  // Copies the original's marker byte for byte, so both volumes carry the same id.
  tmp_.write(std::string("Volumes/Copy/") + MARKER, slurp(original + "/" + MARKER));
  a.scan_volumes();
  // A second scan checks that the clone is not reported again.
  a.scan_volumes();
  const auto volumes = a.volumes_copy();
  ASSERT_EQ(volumes.size(), 1u);
  // The id keeps the original's mount point, not the clone's.
  EXPECT_EQ(volumes.at(id)->mount_point, original);
  const auto aside = a.set_aside_copy();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].path, volumes_root + "/Copy");
  EXPECT_EQ(aside[0].id, id);
  EXPECT_NE(aside[0].message.find("\"Copy\" at " + volumes_root + "/Copy carries the same"),
            std::string::npos);
  EXPECT_NE(aside[0].message.find(std::string("delete the file ") + MARKER), std::string::npos);
  // No second external row is made for the clone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE kind = 'external'"), 1);
  EXPECT_EQ(watcher->log(), std::vector<std::string>{"watch " + id});
  EXPECT_EQ(events("mount").size(), 1u);
  const std::string log = log_text();
  // find and rfind give the same position only when the phrase occurs at most once.
  EXPECT_EQ(log.find("set aside"), log.rfind("set aside"));  // said once while it stays

  // The original goes first: the clone stays set aside while it stays connected, and takes
  // nothing of the original's catalogue.
  unplug("Shoot");
  a.scan_volumes();
  EXPECT_TRUE(a.volumes_copy().empty());
  // After the original leaves, the clone does not take its place: volumes stay empty and the clone
  // stays set aside until it is unplugged.
  ASSERT_EQ(a.set_aside_copy().size(), 1u);
  EXPECT_EQ(watcher->log().back(), "unwatch " + id);
  unplug("Copy");
  a.scan_volumes();
  EXPECT_TRUE(a.set_aside_copy().empty());
}

// A folder the platform reports as a disk image is never tracked; external rows matching it by
// disk uuid or stored mount point are deleted with their files, and the image is examined once per
// mount.
TEST_F(DrivesTest, DiskImageEntriesAreForgottenOnce) {
  // A raw pointer is kept so the test can adjust the double after ownership passes to
  // ScopedPlatform.
  auto owned = std::make_unique<ImagePlatform>();
  ImagePlatform* fake = owned.get();
  ScopedPlatform scope(std::move(owned));
  Agent& a = make();
  std::string image = plug("Installer");
  {
    std::lock_guard lk(fake->mu);
    fake->images = {image};
    // VolumeUUID is empty here, and the row sharing the DiskUUID value is the one removed.
    fake->props[image] = {{"VolumeUUID", ""}, {"DiskUUID", "IMG-1"}};
  }
  // Three rows: an external matching the image's uuid, an internal row with the same uuid that
  // must survive, and an external found only through its mount point.
  a.db->x(
      "INSERT INTO drives (id, volume_uuid, volume_name, kind) VALUES "
      "('drv-img', 'IMG-1', 'Installer', 'external'), "
      "('int-same', 'IMG-1', 'Mac', 'internal'), "
      "('drv-bymount', NULL, 'Old', 'external')");
  a.db->x("UPDATE drives SET mount_point = ? WHERE id = 'drv-bymount'", {image});
  // One file under drv-img, so its removal message reports 1 file forgotten.
  a.db->put_file("drv-img", "setup.pkg", 10, 1.0);

  // Cleared before each scan so an earlier cached lookup cannot answer for this one.
  clear_disk_image_cache();
  a.scan_volumes();
  EXPECT_TRUE(a.volumes_copy().empty());  // an image is never a drive
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id IN ('drv-img', 'drv-bymount')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM drives WHERE id = 'int-same'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE drive_id = 'drv-img'"), 0);
  auto removed = events("drive_removed");
  // One removal event for each of the two deleted external rows.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["message"],
            "'Installer' removed from CORVIDA (disk image). 1 files forgotten; nothing on the "
            "drive was changed.");
  // The removed_drives setting stays empty, so these deletions are not kept there.
  EXPECT_EQ(settings->get("removed_drives"), Json::array());

  auto asked_for_image = [&] {
    std::lock_guard lk(fake->mu);
    return std::count(fake->asked.begin(), fake->asked.end(), image);
  };
  // The count after the first scan is the baseline; a scan while the image stays mounted must not
  // ask again, even with the cache cleared.
  const auto asked = asked_for_image();
  clear_disk_image_cache();
  a.scan_volumes();
  EXPECT_EQ(asked_for_image(), asked);  // examined once while it stays mounted

  // Detached and opened again: examined again.
  {
    std::lock_guard lk(fake->mu);
    fake->images.clear();
  }
  clear_disk_image_cache();
  // The image list is emptied and the folder removed so a scan sees the image gone, then both come
  // back with the same mount point.
  unplug("Installer");
  a.scan_volumes();
  plug("Installer");
  {
    std::lock_guard lk(fake->mu);
    fake->images = {image};
  }
  clear_disk_image_cache();
  a.scan_volumes();
  // The reattached image is examined exactly once more.
  EXPECT_EQ(asked_for_image(), asked + 1);
  // Destroys the agent while the ImagePlatform held by scope still exists.
  agent.reset();  // before the platform goes
}

}  // namespace
}  // namespace orrery::test
