// Drive discovery over a temporary volumes root whose folders stand in for volumes. A test
// double platform gives chosen properties and disk images; the last tests mount real file
// systems (as root) and use the system's own platform.
#include "orrery/drives/drives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "orrery/config/config.h"
#include "orrery/db/db.h"
#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::ScopedEnv;
using test::slurp;
using test::TempDir;

// Volume UUID given by the fake platform in the tests that need one, in upper case so the tests
// can check that case is kept or lowered.
const char* kUuid = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
// Expected id for kUuid: "drv-" followed by the first 18 characters of the UUID in lower case, 22
// characters in all. Shorter UUIDs are kept whole, as "DDDD" becomes "drv-dddd" below.
const char* kUuidId = "drv-0a1b2c3d-4e5f-6789";

// Answers what the test told it and remembers what it was asked.
class FakePlatform : public Platform {
 public:
  // Looked up by the exact mount-point string. A volume with no entry gets an empty object, so it
  // behaves as a volume with no properties at all.
  std::map<std::string, Json> props;  // by mount point as asked
  // Returned as the disk-image mount points unless images_fail is set, and compared with the
  // listed folders after links are resolved.
  std::vector<std::string> images;
  bool images_fail = false;
  // Every mount point passed to volume_properties, in call order, so tests can check both the sort
  // order and which folders were never queried.
  std::vector<std::string> queried;
  // Paths passed to set_hidden, which in these tests are only freshly written markers; an empty
  // list means no marker was created.
  std::vector<std::string> hidden;
  // Counts calls even when they throw, so tests can prove that the disk-image set is cached.
  int image_calls = 0;

  bool is_macos() const override { return true; }
  Json volume_properties(const std::string& mount_point) override {
    queried.push_back(mount_point);
    auto it = props.find(mount_point);
    return it == props.end() ? Json::object() : it->second;
  }
  std::vector<std::string> disk_image_mount_points() override {
    ++image_calls;
    // The throw simulates a failing platform query; DiskImageSetIsCachedFailuresToo shows the
    // caller treats it as an empty set and caches that too.
    if (images_fail) throw std::runtime_error("hdiutil: timed out");
    return images;
  }
  bool set_hidden(const std::string& path) override {
    hidden.push_back(path);
    return true;
  }
  std::optional<std::string> platform_uuid() override { return std::nullopt; }
  std::optional<std::string> computer_name() override { return std::nullopt; }
  // Points at paths that do not exist, so every listing depends on the volumes_root the fixture
  // puts in Settings.
  std::string default_volumes_root() const override { return "/nonexistent-volumes"; }
  std::string data_dir() const override { return "/nonexistent-data"; }
  bool reveal(const std::string&) override { return false; }
  std::string internal_filesystem() const override { return "APFS"; }
};

// Exact bytes expected in a newly written marker. Tests compare whole files with slurp, so
// spacing, key order and the note must all match.
std::string marker_text(const std::string& id, const std::string& name) {
  return "{\n \"id\": \"" + id + "\",\n \"created_name\": \"" + name +
         "\",\n \"note\": \"CORVIDA drive id. Do not delete.\"\n}";
}

// Keeps the order of the listing, so comparing the result also checks how the volumes were sorted.
std::vector<std::string> names(const std::vector<DriveRecord>& drives) {
  std::vector<std::string> out;
  for (const auto& d : drives) out.push_back(d.volume_name);
  return out;
}

// Total size is f_blocks times f_frsize, with both widened to 64 bits before the multiplication.
// All volume folders share one temporary file system, so fs_total(root_) also gives every folder's
// total.
std::int64_t fs_total(const std::string& path) {
  struct statvfs v;
  EXPECT_EQ(::statvfs(path.c_str(), &v), 0);
  return static_cast<std::int64_t>(v.f_blocks) * static_cast<std::int64_t>(v.f_frsize);
}

// Each test gets a fresh temporary volumes root, a FakePlatform installed as the current platform,
// and Settings that point at that root.
class DrivesTest : public ::testing::Test {
 protected:
  DrivesTest() {
    // ScopedPlatform owns the fake; fake_ is a non-owning pointer that stays valid as long as
    // scope_ holds it.
    auto fake = std::make_unique<FakePlatform>();
    fake_ = fake.get();
    scope_.emplace(std::move(fake));
    // Drops any disk-image set cached by an earlier test, so this test's fake is asked afresh.
    clear_disk_image_cache();
    root_ = tmp_.mkdir("Volumes");
    // "Macintosh HD" in ignore_volumes is why ListsOnlyRealVolumeFolders expects that folder to be
    // left out. The config path lies inside tmp_, so settings_->update writes only there.
    settings_ = std::make_unique<Settings>(
        Json{{"volumes_root", root_},
             {"ignore_volumes", Json::array({"Macintosh HD", "Preboot"})},
             {"removed_drives", Json::array()}},
        tmp_.sub("config.json"));
  }
  // Clears the cache again, so a set answered by this test's fake does not outlive it.
  ~DrivesTest() override { clear_disk_image_cache(); }

  std::string volume(const std::string& name) { return tmp_.mkdir("Volumes/" + name); }
  std::string marker_of(const std::string& name) { return root_ + "/" + name + "/" + MARKER; }
  // Clears the disk-image cache before every listing, so each call sees the fake's current images.
  // DiskImageSetIsCachedFailuresToo therefore expects exactly one image query per listing.
  std::vector<DriveRecord> list(DB* db = nullptr, std::vector<std::string>* skipped = nullptr) {
    clear_disk_image_cache();
    return mounted_volumes(*settings_, db, skipped);
  }

  // Declared first so it is destroyed last, after the settings and platform that use paths inside
  // it.
  TempDir tmp_;
  std::string root_;
  FakePlatform* fake_ = nullptr;
  std::optional<ScopedPlatform> scope_;
  std::unique_ptr<Settings> settings_;
};

// Only real folders count: a dot folder, an ignored name, "Backups of Studio", a plain file and
// symlinks (even one to a listed folder) are all left out. The order is byte order, so "Alpha" and
// "Zed" come before "beta".
TEST_F(DrivesTest, ListsOnlyRealVolumeFolders) {
  for (const char* n : {"beta", "Zed", "Alpha", ".hidden", "Backups of Studio", "Macintosh HD"})
    volume(n);
  tmp_.write("Volumes/notes.txt", "x");
  ASSERT_EQ(::symlink((root_ + "/Alpha").c_str(), (root_ + "/Link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.mkdir("elsewhere").c_str(), (root_ + "/Outside").c_str()), 0);

  auto drives = list();
  EXPECT_EQ(names(drives), (std::vector<std::string>{"Alpha", "Zed", "beta"}));
  // Properties are queried only for listed volumes, in the same sorted order.
  EXPECT_EQ(fake_->queried,
            (std::vector<std::string>{root_ + "/Alpha", root_ + "/Zed", root_ + "/beta"}));
  for (const char* n : {".hidden", "Backups of Studio", "Macintosh HD"})
    EXPECT_FALSE(path_exists(marker_of(n))) << n;
  // No marker is written through the Outside link into a folder outside the root.
  EXPECT_FALSE(path_exists(tmp_.sub("elsewhere/") + MARKER));
  for (const auto& d : drives) {
    EXPECT_EQ(d.mount_point, root_ + "/" + d.volume_name);
    EXPECT_EQ(d.kind, "external");
    EXPECT_EQ(d.mounted, 1);
    // With no WritableVolume property a volume counts as writable, and it is external when
    // Internal is not set.
    EXPECT_TRUE(d.writable);
  }
}

TEST_F(DrivesTest, MissingOrUnlistableRoot) {
  settings_->update({{"volumes_root", tmp_.sub("absent")}});
  // A volumes root that does not exist gives an empty list rather than an error.
  EXPECT_TRUE(list().empty());
  settings_->update({{"volumes_root", tmp_.write("plain-file", "x")}});
  // A root that exists but is not a directory cannot be listed, so the call throws
  // std::system_error.
  EXPECT_THROW(list(), std::system_error);
}

// First listing: the id comes from the UUID and a marker is written and hidden once. Later
// listings: the marker alone decides the id.
TEST_F(DrivesTest, NewDriveGetsMarkerOnceAndKeepsItsId) {
  std::string mp = volume("Shoot 01");
  fake_->props[mp] = {{"VolumeUUID", kUuid},
                      {"FilesystemName", "ExFAT"},
                      {"FilesystemType", "exfat"},
                      {"WritableVolume", true}};
  auto drives = list();
  ASSERT_EQ(drives.size(), 1u);
  const DriveRecord& d = drives[0];
  EXPECT_EQ(d.id, kUuidId);
  EXPECT_EQ(d.id.size(), 22u);
  EXPECT_EQ(d.volume_uuid, kUuid);  // as reported, not lower-cased
  // FilesystemName wins over FilesystemType when both are given;
  // PropertiesDecideKindUuidAndFilesystem shows FilesystemType used on its own.
  EXPECT_EQ(d.filesystem, "ExFAT");
  // Sizes come from statvfs on the mount point, not from the platform properties.
  EXPECT_EQ(d.total_bytes, fs_total(mp));
  EXPECT_TRUE(d.free_bytes.has_value());
  EXPECT_EQ(slurp(marker_of("Shoot 01")), marker_text(kUuidId, "Shoot 01"));
  EXPECT_EQ(fake_->hidden, std::vector<std::string>{marker_of("Shoot 01")});

  // Renamed, with a new UUID: the marker decides, and it is left as it was.
  ASSERT_EQ(::rename(mp.c_str(), (root_ + "/Renamed").c_str()), 0);
  fake_->props[root_ + "/Renamed"] = {{"VolumeUUID", "FFFF0000-1111-2222-3333-444455556666"}};
  drives = list();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].id, kUuidId);
  // The marker keeps created_name "Shoot 01" after the rename, and hidden stays at one call
  // because nothing is rewritten.
  EXPECT_EQ(slurp(marker_of("Renamed")), marker_text(kUuidId, "Shoot 01"));
  EXPECT_EQ(fake_->hidden.size(), 1u);
}

// Case names begin A to E so that the sorted listing lines up with the array by index.
TEST_F(DrivesTest, PropertiesDecideKindUuidAndFilesystem) {
  struct Case {
    const char* name;
    Json props;
    std::string kind;
    std::optional<std::string> uuid;
    std::string filesystem;
  } cases[] = {
      {"A-none", Json::object(), "external", std::nullopt, ""},
      {"B-internal",
       {{"Internal", true}, {"FilesystemType", "apfs"}},
       "internal",
       std::nullopt,
       "apfs"},
      {"C-ejectable", {{"Internal", true}, {"Ejectable", true}}, "external", std::nullopt, ""},
      {"D-removable", {{"Internal", true}, {"RemovableMedia", true}}, "external", std::nullopt, ""},
      {"E-diskuuid", {{"VolumeUUID", ""}, {"DiskUUID", "DDDD"}}, "external", "DDDD", ""},
  };
  // Each case becomes a folder whose properties are keyed by that folder's mount point.
  for (const Case& c : cases) fake_->props[volume(c.name)] = c.props;
  auto drives = list();
  ASSERT_EQ(drives.size(), std::size(cases));
  for (size_t i = 0; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].kind, cases[i].kind) << cases[i].name;
    EXPECT_EQ(drives[i].volume_uuid, cases[i].uuid) << cases[i].name;
    EXPECT_EQ(drives[i].filesystem, cases[i].filesystem) << cases[i].name;
  }
  // An empty VolumeUUID falls through to DiskUUID, which then gives the id in lower case.
  EXPECT_EQ(drives[4].id, "drv-dddd");
  // With no UUID at all, the id is "drv-" plus stable_id of the name and the total size. The
  // root's total is used because the folder shares its file system.
  EXPECT_EQ(drives[0].id, "drv-" + stable_id("A-none", fs_total(root_)));
}

// A volume with a DCIM folder is a card while its total size is no larger than CARD_MAX_BYTES.
// Cards take "card-" plus the UUID as reported, and get no marker.
TEST_F(DrivesTest, CardSizeBoundary) {
  std::string mp = volume("EOS_DIGITAL");
  tmp_.mkdir("Volumes/EOS_DIGITAL/DCIM/100CANON");
  fake_->props[mp] = {{"VolumeUUID", "ABCD-1234"}};
  const std::int64_t total = fs_total(mp);
  // CARD_MAX_BYTES is a global that this test changes, so it is saved here and put back below.
  const std::int64_t saved = CARD_MAX_BYTES;

  CARD_MAX_BYTES = total;  // exactly the limit is still a card
  auto drives = list();
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].kind, "card");
  EXPECT_EQ(drives[0].id, "card-ABCD-1234");
  EXPECT_FALSE(path_exists(marker_of("EOS_DIGITAL")));
  EXPECT_TRUE(fake_->hidden.empty());

  CARD_MAX_BYTES = total - 1;  // one byte more than a card may hold: a drive, with a marker
  drives = list();
  // Restored before the ASSERTs, so a failed assertion cannot leave the lowered limit in place for
  // later tests.
  CARD_MAX_BYTES = saved;
  ASSERT_EQ(drives.size(), 1u);
  EXPECT_EQ(drives[0].kind, "external");
  // Drive ids lower-case the UUID, while card ids keep its case: "card-ABCD-1234" above becomes
  // "drv-abcd-1234" here.
  EXPECT_EQ(drives[0].id, "drv-abcd-1234");
  EXPECT_EQ(slurp(marker_of("EOS_DIGITAL")), marker_text("drv-abcd-1234", "EOS_DIGITAL"));

  // From now on the marker keeps it a drive, whatever the limit.
  drives = list();
  // This listing runs with the limit restored; the marker now on the volume takes precedence over
  // the card check.
  EXPECT_EQ(drives[0].kind, "external");
  EXPECT_EQ(drives[0].id, "drv-abcd-1234");
}

TEST_F(DrivesTest, CardLayoutsAndTheDefaultLimit) {
  // The global starts out as the value read from the environment.
  EXPECT_EQ(CARD_MAX_BYTES, card_max_from_env());
  const std::int64_t saved = CARD_MAX_BYTES;
  CARD_MAX_BYTES = DEFAULT_CARD_MAX_BYTES;
  std::string dcim = volume("dcim"), m4 = volume("m4"), avchd = volume("avchd"),
              priv = volume("private-only"), file = volume("dcim-file"), link = volume("dcim-link");
  tmp_.mkdir("Volumes/dcim/DCIM");
  tmp_.mkdir("Volumes/m4/PRIVATE/M4ROOT");
  tmp_.mkdir("Volumes/avchd/PRIVATE/AVCHD");
  tmp_.mkdir("Volumes/private-only/PRIVATE/OTHER");
  tmp_.write("Volumes/dcim-file/DCIM", "not a folder");
  // A DCIM that is a symlink to a folder still counts as a card layout, while a DCIM that is a
  // plain file does not.
  ASSERT_EQ(::symlink(tmp_.mkdir("real-dcim").c_str(), (link + "/DCIM").c_str()), 0);

  // With CARD_MAX_BYTES at its default, a size of limit passes and limit + 1 fails, so the
  // boundary lies at this value. An unknown size (nullopt) does not rule a card out.
  const std::int64_t limit = 1'100'000'000'000;
  for (const std::string& mp : {dcim, m4, avchd, link}) {
    EXPECT_TRUE(looks_like_card(mp, limit)) << mp;
    EXPECT_TRUE(looks_like_card(mp, std::nullopt)) << mp;
    EXPECT_FALSE(looks_like_card(mp, limit + 1)) << mp;
  }
  // PRIVATE without M4ROOT or AVCHD, a DCIM file, or an empty volume are never cards, even at a
  // tiny size.
  for (const std::string& mp : {priv, file, volume("empty")})
    EXPECT_FALSE(looks_like_card(mp, 1000)) << mp;

  auto drives = list();
  CARD_MAX_BYTES = saved;
  std::map<std::string, std::string> kinds;
  for (const auto& d : drives) kinds[d.volume_name] = d.kind + " " + d.id;
  // With no UUID, a card id uses the volume name as it stands.
  EXPECT_EQ(kinds["dcim"], "card card-dcim");  // no UUID: the name
  EXPECT_EQ(kinds["m4"], "card card-m4");
  // Only the kind is checked here; this drive's id comes from its name and size.
  EXPECT_EQ(kinds["private-only"].substr(0, 9), "external ");
}

// Only an optional run of decimal digits, with surrounding whitespace, is accepted, and "0" is
// kept as a real limit. Empty values, fractions, exponents, signs, units and values too large for
// int64 fall back to the default.
TEST_F(DrivesTest, CardMaxFromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t expected;
  } cases[] = {
      {std::nullopt, DEFAULT_CARD_MAX_BYTES}, {"5000", 5000},
      {" 64000000000\n", 64000000000},        {"0", 0},
      {"", DEFAULT_CARD_MAX_BYTES},           {"12.5", DEFAULT_CARD_MAX_BYTES},
      {"1e12", DEFAULT_CARD_MAX_BYTES},       {"-5", DEFAULT_CARD_MAX_BYTES},
      {"64GB", DEFAULT_CARD_MAX_BYTES},       {"99999999999999999999999", DEFAULT_CARD_MAX_BYTES},
  };
  for (const Case& c : cases) {
    // ScopedEnv sets the variable, or unsets it for nullopt, for one loop pass only.
    ScopedEnv env("ORRERY_CARD_MAX", c.value);
    EXPECT_EQ(card_max_from_env(), c.expected) << c.value.value_or("(unset)");
  }
}

// Markers already on a volume are only read, never rewritten or hidden. Only a JSON object whose
// id is a string of the form this code writes is taken; otherwise the id falls back to "drv-" plus
// the lower-cased UUID.
TEST_F(DrivesTest, ExistingMarkersAreReadAndNeverChanged) {
  struct Case {
    const char* name;
    std::string content;  // of the marker file
    bool dcim;            // the volume looks like a card
    std::string id, kind;
  } cases[] = {
      {"good", "{\"id\": \"drv-from-marker\", \"created_name\": \"Old\"}", false, "drv-from-marker",
       "external"},
      {"good-card", "{\"id\": \"drv-was-a-drive\"}", true, "drv-was-a-drive", "external"},
      {"no-id", "{\"created_name\": \"x\"}", false, "drv-uuid-no-id", "external"},
      {"empty-id", "{\"id\": \"\"}", false, "drv-uuid-empty-id", "external"},
      {"number-id", "{\"id\": 7}", false, "drv-uuid-number-id", "external"},
      // Valid JSON but not an object: read, so not a card, but without an id.
      {"not-object", "[\"drv-in-a-list\"]", true, "drv-uuid-not-object", "external"},
      {"garbage", "{\"id\": \"drv-cut", false, "drv-uuid-garbage", "external"},
      {"not-utf8", "{\"id\": \"drv-\xff\"}", false, "drv-uuid-not-utf8", "external"},
      {"empty", "", false, "drv-uuid-empty", "external"},
      // Ids not of the form written here are not taken: another kind's, or hand-made ones.
      {"int-id", "{\"id\": \"int-0123456789abcdef\"}", false, "drv-uuid-int-id", "external"},
      {"card-id", "{\"id\": \"card-UUID-x\"}", true, "drv-uuid-card-id", "external"},
      {"bare", "{\"id\": \"drv-\"}", false, "drv-uuid-bare", "external"},
      {"upper", "{\"id\": \"drv-ABC\"}", false, "drv-uuid-upper", "external"},
      {"long", "{\"id\": \"drv-0123456789abcdef012\"}", false, "drv-uuid-long", "external"},
      {"path", "{\"id\": \"drv-../../etc\"}", false, "drv-uuid-path", "external"},
      // null counts as no marker: a card stays a card; a drive's write fails on the file.
      {"null-card", "null", true, "card-UUID-null-card", "card"},
      {"null-drive", "null", false, "drv-uuid-null-drive", "external"},
  };
  for (const Case& c : cases) {
    std::string mp = volume(c.name);
    // A DCIM folder here tests whether a marker that is present overrides the card check.
    if (c.dcim) tmp_.mkdir(std::string("Volumes/") + c.name + "/DCIM");
    tmp_.write(std::string("Volumes/") + c.name + "/" + MARKER, c.content);
    fake_->props[mp] = {{"VolumeUUID", std::string("UUID-") + c.name}};
  }
  auto drives = list();
  ASSERT_EQ(drives.size(), std::size(cases));
  // Results are looked up by name, so the checks do not depend on sort order.
  std::map<std::string, DriveRecord> by_name;
  for (const auto& d : drives) by_name[d.volume_name] = d;
  for (const Case& c : cases) {
    EXPECT_EQ(by_name[c.name].id, c.id) << c.name;
    EXPECT_EQ(by_name[c.name].kind, c.kind) << c.name;
    // Every marker, valid or not, is left byte for byte as the test wrote it.
    EXPECT_EQ(slurp(marker_of(c.name)), c.content) << c.name;
  }
  // No marker was written, so set_hidden was never called.
  EXPECT_TRUE(fake_->hidden.empty());
}

// A marker path that is a directory, a symlink (dangling or to a valid marker) or a FIFO is
// treated as having no marker. Nothing is read or written through it.
TEST_F(DrivesTest, MarkerThatIsNotAPlainFileIsLeftAlone) {
  std::string dir_marker = volume("dir-marker");
  tmp_.mkdir(std::string("Volumes/dir-marker/") + MARKER);
  std::string link_marker = volume("link-marker");
  std::string target = tmp_.write("target.json", "{\"id\": \"drv-through-link\"}");
  ASSERT_EQ(::symlink(target.c_str(), marker_of("link-marker").c_str()), 0);
  std::string dangling = volume("dangling");
  std::string nowhere = tmp_.sub("nowhere.json");
  ASSERT_EQ(::symlink(nowhere.c_str(), marker_of("dangling").c_str()), 0);
  std::string fifo = volume("fifo");
  ASSERT_EQ(::mkfifo(marker_of("fifo").c_str(), 0644), 0);  // reading it must not block

  auto drives = list();
  ASSERT_EQ(drives.size(), 4u);
  for (const auto& d : drives) {
    // These volumes have no properties, so each id falls back to the name-and-size form.
    EXPECT_EQ(d.id, "drv-" + stable_id(d.volume_name, d.total_bytes)) << d.volume_name;
    // The marker reader itself returns null for each of these four kinds of path.
    EXPECT_EQ(_read_marker(d.mount_point), nullptr) << d.volume_name;
  }
  EXPECT_FALSE(path_exists(nowhere));  // no write through the dangling link
  // The link's target is neither followed for its id nor overwritten.
  EXPECT_EQ(slurp(target), "{\"id\": \"drv-through-link\"}");
  EXPECT_TRUE(is_dir(marker_of("dir-marker")));
  EXPECT_TRUE(fake_->hidden.empty());
}

// When a DB is given, a drive's UUID already stored there reuses the stored id. Of two rows with
// the same UUID, the one inserted first wins.
TEST_F(DrivesTest, UuidKnownToTheDatabaseKeepsItsId) {
  DB db(tmp_.sub("orrery.sqlite"));
  db.x("INSERT INTO drives (id, volume_uuid, volume_name) VALUES (?, ?, ?)",
       {"drv-older-id", kUuid, "Old Name"});
  db.x("INSERT INTO drives (id, volume_uuid, volume_name) VALUES (?, ?, ?)",
       {"drv-later-row", kUuid, "Other"});
  std::string mp = volume("Archive");
  fake_->props[mp] = {{"VolumeUUID", kUuid}};
  std::string card = volume("Card");
  tmp_.mkdir("Volumes/Card/DCIM");
  fake_->props[card] = {{"VolumeUUID", kUuid}};

  auto drives = list(&db);
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].id, "drv-older-id");
  // The reused id is also written into the new marker, so later listings keep it without the DB.
  EXPECT_EQ(slurp(marker_of("Archive")), marker_text("drv-older-id", "Archive"));
  EXPECT_EQ(drives[1].id, std::string("card-") + kUuid);  // cards are never looked up

  // Without the database the UUID form is used (here: the marker already decides).
  std::string other = volume("Second");
  fake_->props[other] = {{"VolumeUUID", kUuid}};
  drives = list();
  EXPECT_EQ(drives[2].id, kUuidId);
}

// A volume reported as not writable gets no marker. Its id is rebuilt from name and size on every
// listing, so it stays the same between calls.
TEST_F(DrivesTest, ReadOnlyVolumeGetsStableIdAndNoMarker) {
  std::string mp = volume("Untitled");
  fake_->props[mp] = {{"WritableVolume", false}};
  auto first = list();
  auto second = list();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].writable);
  EXPECT_EQ(first[0].id, "drv-" + stable_id("Untitled", fs_total(mp)));
  // stable_id returns 18 characters, so "drv-" plus it makes 22, the same length as a UUID-based
  // id.
  EXPECT_EQ(first[0].id.size(), 22u);
  EXPECT_EQ(second[0].id, first[0].id);
  EXPECT_FALSE(path_exists(marker_of("Untitled")));
  EXPECT_TRUE(fake_->hidden.empty());
}

// Sizes are rounded to whole decimal gigabytes (10^9 bytes), with halves going to the even number.
// So 1.5e9 and 2.5e9 both give 2 while 3.5e9 gives 4, and an unknown size counts as 0.
TEST(StableId, RoundsWholeGigabytesHalfToEven) {
  EXPECT_EQ(stable_id("Untitled", 2'500'000'000), "n9db351a32231bad05");  // "Untitled|2"
  EXPECT_EQ(stable_id("Untitled", 2'499'999'999), "n9db351a32231bad05");
  EXPECT_EQ(stable_id("Untitled", 1'500'000'000), "n9db351a32231bad05");
  EXPECT_EQ(stable_id("Untitled", 3'500'000'000), "neb33baffd38dd3c50");  // "Untitled|4"
  EXPECT_EQ(stable_id("Untitled", std::nullopt), "n47cd749ae89f0f2b6");   // "Untitled|0"
  // The name is used as its UTF-8 bytes.
  EXPECT_EQ(stable_id("Caf\xc3\xa9", 1'000'000'000), "na0215fbc1b97cd516");
}

// Entries in removed_drives that are not objects, or whose id is not a string, are ignored. A
// matching id drops the drive from the list, but its marker is still written.
TEST_F(DrivesTest, RemovedDriveIsLeftOutButStillGetsAMarker) {
  std::string mp = volume("Gone");
  fake_->props[mp] = {{"VolumeUUID", kUuid}};
  volume("Kept");
  settings_->update(
      {{"removed_drives", Json::array({"junk", 5, Json{{"id", 12}}, Json{{"id", kUuidId}}})}});
  auto drives = list();
  EXPECT_EQ(names(drives), std::vector<std::string>{"Kept"});
  EXPECT_EQ(slurp(marker_of("Gone")), marker_text(kUuidId, "Gone"));
}

// A volume named by the platform as a disk image is skipped before any properties query, and a
// volume whose BusProtocol says disk image is skipped after one. Neither gets a marker.
TEST_F(DrivesTest, DiskImagesAreSkippedWithoutAPropertiesQuery) {
  std::string image = volume("Installer");
  // The platform names the image by a path that leads there through a link.
  std::string via = tmp_.sub("via");
  // The link makes the platform's path differ from the listed one, so the match must resolve
  // links.
  ASSERT_EQ(::symlink(root_.c_str(), via.c_str()), 0);
  fake_->images = {via + "/Installer"};
  std::string bus_image = volume("Bus Image");
  fake_->props[bus_image] = {{"BusProtocol", "DISK IMAGE"}, {"VolumeUUID", kUuid}};
  volume("Real");

  std::vector<std::string> skipped;
  auto drives = list(nullptr, &skipped);
  EXPECT_EQ(names(drives), std::vector<std::string>{"Real"});
  // Skipped mount points come in sorted order: "Bus Image" before "Installer".
  EXPECT_EQ(skipped, (std::vector<std::string>{bus_image, image}));
  EXPECT_EQ(std::count(fake_->queried.begin(), fake_->queried.end(), image), 0);
  EXPECT_FALSE(path_exists(marker_of("Installer")));
  EXPECT_FALSE(path_exists(marker_of("Bus Image")));
  EXPECT_TRUE(is_disk_image(image));
  // The BusProtocol check ignores case, so both "DISK IMAGE" and "Disk Image" match.
  EXPECT_TRUE(is_disk_image(tmp_.sub("anything"), {{"BusProtocol", "Disk Image"}}));
  EXPECT_FALSE(is_disk_image(tmp_.sub("anything"), {{"BusProtocol", "USB"}}));
}

// The disk-image set is asked for once and then kept until clear_disk_image_cache, even when the
// query threw.
TEST_F(DrivesTest, DiskImageSetIsCachedFailuresToo) {
  clear_disk_image_cache();
  fake_->images_fail = true;
  EXPECT_TRUE(disk_image_mounts().empty());
  fake_->images_fail = false;
  fake_->images = {tmp_.sub("img")};
  EXPECT_TRUE(disk_image_mounts().empty());  // the failure is kept like a good answer
  EXPECT_EQ(fake_->image_calls, 1);

  clear_disk_image_cache();
  EXPECT_EQ(disk_image_mounts(), std::set<std::string>{tmp_.sub("img")});
  disk_image_mounts();
  EXPECT_EQ(fake_->image_calls, 2);

  // One listing of many volumes asks for the disk images once.
  for (int i = 0; i < 5; ++i) volume("V" + std::to_string(i));
  fake_->image_calls = 0;
  list();
  // list() clears the cache first, so one call here proves that five volumes share a single image
  // query.
  EXPECT_EQ(fake_->image_calls, 1);
}

// drive_for_path picks the drive with the longest mount point that is a whole-component prefix of
// the resolved path. It falls back to the internal drive when none matches.
TEST(DriveForPath, LongestMountPointOnAPathBoundaryWins) {
  TempDir tmp;
  std::string vols = tmp.mkdir("Volumes");
  auto rec = [](std::string id, std::string mp) {
    DriveRecord d;
    d.id = std::move(id);
    d.mount_point = std::move(mp);
    return d;
  };
  DriveRecord internal = rec("int-x", "/");
  // "A B/" checks that a trailing slash is ignored. "a-again" repeats "a"'s mount point and loses
  // to the earlier entry. "nested" lies inside "a".
  std::vector<DriveRecord> drives = {rec("a", vols + "/A"), rec("ab", vols + "/A B/"),
                                     rec("a-again", vols + "/A"), rec("nested", vols + "/A/inner")};
  std::string link = tmp.sub("link-to-ab");
  ASSERT_EQ(::symlink((vols + "/A B").c_str(), link.c_str()), 0);
  struct Case {
    std::string path, id;
  } cases[] = {
      {vols + "/A B/photo.jpg", "ab"},
      {vols + "/A/photo.jpg", "a"},
      {vols + "/A", "a"},
      {vols + "/A B", "ab"},
      {vols + "/AB/photo.jpg", "int-x"},
      {vols + "/A/inner/x", "nested"},
      {link + "/deep/file", "ab"},
      {"/somewhere/else", "int-x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drive_for_path(c.path, drives, internal).id, c.id) << c.path;

  // The shared_ptr overload skips null entries and returns the very pointer it matched, compared
  // here by identity.
  std::vector<std::shared_ptr<DriveRecord>> shared = {
      nullptr, std::make_shared<DriveRecord>(drives[0]), std::make_shared<DriveRecord>(drives[1])};
  auto internal_ptr = std::make_shared<DriveRecord>(internal);
  EXPECT_EQ(drive_for_path(vols + "/A B/x", shared, internal_ptr), shared[2]);
  EXPECT_EQ(drive_for_path(vols + "/A/x", shared, internal_ptr), shared[1]);
  EXPECT_EQ(drive_for_path("/elsewhere", shared, internal_ptr), internal_ptr);
}

// relative_to_mount strips the mount point and any slashes that follow it, with or without a
// trailing slash on the mount. A path equal to the mount gives "".
TEST(RelPath, CutsTheMountPoint) {
  struct Case {
    std::string path, mount, rel;
  } cases[] = {
      {"/Volumes/A/x/y.jpg", "/Volumes/A", "x/y.jpg"},
      {"/Volumes/A/x/y.jpg", "/Volumes/A/", "x/y.jpg"},
      {"/Volumes/A//x", "/Volumes/A", "x"},
      {"/Volumes/A", "/Volumes/A", ""},
      {"/etc/hosts", "/", "etc/hosts"},
      {"/Volumes/AB/x", "/Volumes/A", "B/x"},  // no check that the path is on the drive
  };
  // The "AB" case shows it cuts by length alone.
  for (const Case& c : cases) EXPECT_EQ(relative_to_mount(c.path, c.mount), c.rel) << c.path;

  TempDir tmp;
  std::string vol = tmp.mkdir("Volumes/Drive");
  tmp.write("Volumes/Drive/Shoot/a.jpg", "x");
  std::string link = tmp.sub("shortcut");
  ASSERT_EQ(::symlink((vol + "/Shoot").c_str(), link.c_str()), 0);
  DriveRecord d;
  d.mount_point = vol;
  // rel_path resolves links and ".." before cutting, so both paths give "Shoot/a.jpg".
  EXPECT_EQ(rel_path(link + "/a.jpg", d), "Shoot/a.jpg");
  EXPECT_EQ(rel_path(vol + "/Shoot/../Shoot/a.jpg", d), "Shoot/a.jpg");
}

// Uses the real platform, since no ScopedPlatform is set in this test, and a config path that is
// never written.
TEST(InternalDrive, DescribesTheComputersDisk) {
  Settings settings(Json::object(), "/nonexistent/config.json");
  DriveRecord d = internal_drive(settings, "0A1B2C3D-4E5F-6789-ABCD-EF0123456789", "Studio Mac");
  // The id is "int-" plus the first 18 characters of the given UUID in lower case; the UUID itself
  // is not kept on the record.
  EXPECT_EQ(d.id, "int-0a1b2c3d-4e5f-6789");
  EXPECT_EQ(d.volume_uuid, std::nullopt);
  EXPECT_EQ(d.volume_name, "Studio Mac (internal)");
  EXPECT_EQ(d.kind, "internal");
  EXPECT_EQ(d.filesystem, platform().internal_filesystem());
  EXPECT_EQ(d.mount_point, "/");
  EXPECT_TRUE(d.writable);
  EXPECT_EQ(d.mounted, 1);
  EXPECT_GT(d.total_bytes.value_or(0), 0);
  EXPECT_TRUE(d.free_bytes.has_value());
}

// Real file systems mounted in the volumes root, described by the system's own platform.
class Mount {
 public:
  Mount(const std::vector<std::string>& argv, std::string target) : target_(std::move(target)) {
    ProcessOptions o;
    o.timeout_seconds = 60;
    ProcessResult r = run_process(argv, o);
    ok_ = r.ok();
    // Both fields are joined so the skip or failure message shows why the command failed.
    error_ = r.error + r.err;
  }
  ~Mount() {
    if (ok_ && !run_process({"umount", target_}).ok()) run_process({"umount", "-l", target_});
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  std::string target_;
  bool ok_ = false;
  std::string error_;
};

TEST(DrivesMounted, TmpfsVolumesWithTheSystemPlatform) {
  // Mounting needs root, so without it the test is skipped rather than failed.
  if (!test::is_root()) GTEST_SKIP() << "mounting needs root; run the tests as root to cover it";
  TempDir tmp;  // before the mounts: they go first
  std::string root = tmp.mkdir("media");
  std::string card = tmp.mkdir("media/CARD A"), drive = tmp.mkdir("media/Drive B"),
              ro = tmp.mkdir("media/Read Only");
  Mount m1({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", card}, card);
  // If even the first tmpfs cannot be mounted, the environment does not allow it, so the test is
  // skipped. Failures of the later mounts are real failures.
  if (!m1.ok()) GTEST_SKIP() << "cannot mount tmpfs here: " << m1.error();
  Mount m2({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", drive}, drive);
  Mount m3({"mount", "-t", "tmpfs", "-o", "ro,size=4m", "tmpfs", ro}, ro);
  ASSERT_TRUE(m2.ok() && m3.ok()) << m2.error() << m3.error();
  ASSERT_EQ(::mkdir((card + "/DCIM").c_str(), 0755), 0);
  tmp.mkdir("media/Plain");

  clear_disk_image_cache();
  Settings settings(Json{{"volumes_root", root}}, tmp.sub("config.json"));
  // No ScopedPlatform here: the system platform describes these volumes.
  auto drives = mounted_volumes(settings);
  ASSERT_EQ(drives.size(), 4u);
  EXPECT_EQ(names(drives), (std::vector<std::string>{"CARD A", "Drive B", "Plain", "Read Only"}));

  EXPECT_EQ(drives[0].kind, "card");
  // tmpfs reports no UUID, so the card id uses the name as it stands.
  EXPECT_EQ(drives[0].id, "card-CARD A");
  EXPECT_EQ(drives[0].total_bytes, 8 * 1024 * 1024);
  EXPECT_FALSE(path_exists(card + "/" + MARKER));

  EXPECT_EQ(drives[1].kind, "external");
  EXPECT_EQ(drives[1].filesystem, "tmpfs");
  EXPECT_EQ(drives[1].total_bytes, 16 * 1024 * 1024);
  // 16 MiB is 16,777,216 bytes, which rounds to 0 whole gigabytes in stable_id.
  EXPECT_EQ(drives[1].id, "drv-" + stable_id("Drive B", 16 * 1024 * 1024));
  EXPECT_EQ(slurp(drive + "/" + MARKER), marker_text(drives[1].id, "Drive B"));

  EXPECT_EQ(drives[2].filesystem, "");  // a plain folder has no properties of its own

  EXPECT_FALSE(drives[3].writable);
  EXPECT_FALSE(path_exists(ro + "/" + MARKER));
  // The cache holds the system platform's answer, so it is cleared before other tests run.
  clear_disk_image_cache();
}

TEST(DrivesMounted, LoopMountedImageIsADiskImageAndGetsNoMarker) {
  if (!test::is_root()) GTEST_SKIP() << "mounting needs root; run the tests as root to cover it";
  TempDir tmp;
  std::string root = tmp.mkdir("media");
  // The image file lies outside the volumes root, so only its mount point is listed.
  std::string image = tmp.sub("disk.img"), target = tmp.mkdir("media/Shoot Image");
  ProcessOptions o;
  o.timeout_seconds = 60;
  // Tools that are missing or failing make the test skip, not fail.
  if (!run_process({"truncate", "-s", "16M", image}, o).ok() ||
      !run_process({"mkfs.ext4", "-q", "-F", "-L", "SHOOT", image}, o).ok())
    GTEST_SKIP() << "cannot make an ext4 image here (truncate, mkfs.ext4)";
  Mount m({"mount", "-o", "loop", image, target}, target);
  if (!m.ok()) GTEST_SKIP() << "cannot loop-mount an image here: " << m.error();

  clear_disk_image_cache();
  Settings settings(Json{{"volumes_root", root}}, tmp.sub("config.json"));
  std::vector<std::string> skipped;
  EXPECT_TRUE(mounted_volumes(settings, nullptr, &skipped).empty());
  // The loop-mounted file system is recognised as a disk image and reported in skipped.
  EXPECT_EQ(skipped, std::vector<std::string>{target});
  EXPECT_FALSE(path_exists(target + "/" + MARKER));
  clear_disk_image_cache();
}

}  // namespace
}  // namespace orrery
