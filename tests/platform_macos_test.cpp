// The macOS platform on any system: Apple's tools are stood in for by fake scripts on PATH.
#include <gtest/gtest.h>

#include "orrery/platform/platform.h"
#include "orrery/util/process.h"
#include "tests/support.h"

namespace orrery {
namespace {

using test::FakeTools;
using test::ScopedEnv;
using test::TempDir;

// Exercises each plist value kind the parser must map: an escaped ampersand in a string, both
// booleans, an integer past 32 bits, a negative integer, a real, a date, base64 data, and an array
// that mixes a dictionary with a string written as numeric character references.
const char* kVolumePlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>VolumeName</key>
	<string>Studio B &amp; Co</string>
	<key>VolumeUUID</key>
	<string>0A1B2C3D-4E5F-6789-ABCD-EF0123456789</string>
	<key>FilesystemType</key>
	<string>apfs</string>
	<key>Internal</key>
	<false/>
	<key>WritableVolume</key>
	<true/>
	<key>TotalSize</key>
	<integer>2000398934016</integer>
	<key>Offset</key>
	<integer>-5</integer>
	<key>Ratio</key>
	<real>0.25</real>
	<key>Created</key>
	<date>2024-03-05T06:07:08Z</date>
	<key>Blob</key>
	<data>aGVsbG8=</data>
	<key>Partitions</key>
	<array>
		<dict>
			<key>Size</key>
			<integer>209715200</integer>
		</dict>
		<string>Caf&#233; &#128512;</string>
	</array>
</dict>
</plist>
)";

// The JSON that both the XML and the binary form of kVolumePlist must become. Dates and data come
// through as their text, unchanged. Keys are inserted in the plist's order, so the first-key check
// in the XML test can hold.
Json expected_volume() {
  Json j = Json::object();
  j["VolumeName"] = "Studio B & Co";
  j["VolumeUUID"] = "0A1B2C3D-4E5F-6789-ABCD-EF0123456789";
  j["FilesystemType"] = "apfs";
  j["Internal"] = false;
  j["WritableVolume"] = true;
  // Too large for 32 bits, so the integer path must keep 64-bit values.
  j["TotalSize"] = 2000398934016;
  j["Offset"] = -5;
  j["Ratio"] = 0.25;
  j["Created"] = "2024-03-05T06:07:08Z";
  j["Blob"] = "aGVsbG8=";
  // The array keeps its items' positions. The plist's character references must arrive as exactly
  // these UTF-8 bytes.
  j["Partitions"] =
      Json::array({Json{{"Size", 209715200}}, "Caf\xc3\xa9 \xf0\x9f\x98\x80"});  // a pair in UTF-16
  return j;
}

// Each test gets a fresh temporary folder for plist files and a fresh set of fake tools, so a
// script added in one test never leaks into another.
class MacosPlatformTest : public ::testing::Test {
 protected:
  // Plists are handed to the fake tools as files, so the scripts stay one line each.
  std::string data(const std::string& name, const std::string& content) {
    // Returns the path of the written file, which the scripts then `cat`.
    return files_.write(name, content);
  }

  TempDir files_;
  FakeTools tools_;
  std::unique_ptr<Platform> mac_ = make_macos_platform(0.5);
};

TEST_F(MacosPlatformTest, VolumePropertiesFromXmlPlist) {
  std::string plist = data("vol.xml", kVolumePlist);
  // A non-zero exit does not matter as long as a property list was printed.
  tools_.add("diskutil", "log_call \"$0\" \"$@\"; cat '" + plist + "'; exit 1");
  // The mount point contains a space, and it must still reach diskutil as a single argument.
  Json props = mac_->volume_properties("/Volumes/Studio B");
  EXPECT_EQ(props, expected_volume());
  EXPECT_EQ(props.begin().key(), "VolumeName");  // the list's order is kept
  // Exactly one call was made, with `info -plist` and the mount point kept whole.
  EXPECT_EQ(tools_.calls(), "diskutil info -plist /Volumes/Studio B\n");
}

TEST_F(MacosPlatformTest, VolumePropertiesFromBinaryPlist) {
  std::string xml = data("vol.xml", kVolumePlist);
  std::string bin = files_.sub("vol.bin");
  // Converts the same XML into binary form, so both formats are checked against one expected
  // value. The host must have plistutil.
  auto conv = run_process({"plistutil", "-i", xml, "-o", bin, "-f", "bin"});
  ASSERT_TRUE(conv.ok()) << "plistutil (libplist-utils) is needed: " << conv.error << conv.err;
  // Confirms the file really starts with the binary magic, so the test cannot pass by reading XML.
  ASSERT_EQ(test::slurp(bin).rfind("bplist00", 0), 0u);
  tools_.add("diskutil", "cat '" + bin + "'");
  EXPECT_EQ(mac_->volume_properties("/Volumes/X"), expected_volume());
}

// Every way diskutil can fail ends in an empty object: no exception and no partial result.
TEST_F(MacosPlatformTest, VolumePropertiesFailuresGiveEmptyObject) {
  struct Case {
    const char* what;
    std::string script;
  } cases[] = {
      {"no output", "exit 0"},
      {"garbage", "echo 'Could not find disk: /Volumes/X'"},
      {"truncated plist", "printf '<?xml version=\"1.0\"?><plist><dict><key>A</key>'"},
      {"not a dictionary",
       "echo '<plist version=\"1.0\"><array><string>a</string></array></plist>'"},
      {"time-out", "exec sleep 30"},
  };
  // Each round replaces the fake diskutil before calling again.
  for (const Case& c : cases) {
    tools_.add("diskutil", c.script);
    Json props = mac_->volume_properties("/Volumes/X");
    // Checks both `is_object` and `empty`, so a null or an empty array would fail too.
    EXPECT_TRUE(props.is_object() && props.empty()) << c.what << ": " << props.dump();
  }
  // With PATH pointing at a folder that does not exist, diskutil cannot be found at all.
  ScopedEnv no_tools("PATH", tools_.dir() + "/missing");
  EXPECT_EQ(mac_->volume_properties("/Volumes/X"), Json::object());
}

// Only non-empty mount-point strings are collected, in the order they appear. Non-dictionary
// entries, images without system-entities and images without an image-path must not upset the
// walk.
TEST_F(MacosPlatformTest, DiskImageMountPoints) {
  std::string plist = data("info.xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>framework</key><string>671</string>
	<key>images</key>
	<array>
		<dict>
			<key>image-path</key><string>/Users/a/Archive.dmg</string>
			<key>system-entities</key>
			<array>
				<dict><key>dev-entry</key><string>/dev/disk4</string></dict>
				<dict><key>dev-entry</key><string>/dev/disk4s1</string>
				      <key>mount-point</key><string>/Volumes/Archive 2019</string></dict>
				<dict><key>mount-point</key><string></string></dict>
				<string>odd entry</string>
			</array>
		</dict>
		<dict><key>image-path</key><string>/tmp/no-entities.dmg</string></dict>
		<string>odd image</string>
		<dict>
			<key>system-entities</key>
			<array><dict><key>mount-point</key><string>/Volumes/Install</string></dict></array>
		</dict>
	</array>
</dict>
</plist>
)");
  tools_.add("hdiutil", "log_call \"$0\" \"$@\"; cat '" + plist + "'");
  // The first path comes from the first image's second entity. The second comes from an image that
  // has no image-path. The empty mount point and both stray strings are skipped.
  EXPECT_EQ(mac_->disk_image_mount_points(),
            (std::vector<std::string>{"/Volumes/Archive 2019", "/Volumes/Install"}));
  EXPECT_EQ(tools_.calls(), "hdiutil info -plist\n");

  // A readable plist with no images gives an empty list rather than an exception, unlike the next
  // test.
  tools_.add("hdiutil", "echo '<plist version=\"1.0\"><dict></dict></plist>'");
  EXPECT_TRUE(mac_->disk_image_mount_points().empty());
}

// Unlike volume_properties, nothing readable from hdiutil is an error that throws.
TEST_F(MacosPlatformTest, DiskImageMountPointsThrowWhenNothingCouldBeRead) {
  // The three cases are non-plist output, a non-zero exit with no output, and a time-out.
  for (const char* script : {"echo 'hdiutil: info failed'", "exit 1", "exec sleep 30"}) {
    tools_.add("hdiutil", script);
    EXPECT_THROW(mac_->disk_image_mount_points(), std::runtime_error) << script;
  }
  ScopedEnv no_tools("PATH", tools_.dir() + "/missing");
  EXPECT_THROW(mac_->disk_image_mount_points(), std::runtime_error);
}

// chflags exits 1 and prints noise, yet set_hidden reports true. It reports false once the tool
// cannot be found.
TEST_F(MacosPlatformTest, SetHidden) {
  tools_.add("chflags", "log_call \"$0\" \"$@\"; echo noise; exit 1");
  EXPECT_TRUE(mac_->set_hidden("/Volumes/A B/.orrery.json"));
  EXPECT_EQ(tools_.calls(), "chflags hidden /Volumes/A B/.orrery.json\n");
  ScopedEnv no_tools("PATH", tools_.dir() + "/missing");
  EXPECT_FALSE(mac_->set_hidden("/Volumes/A/.orrery.json"));
}

// ioreg prints key = value lines. Only the exact key IOPlatformUUID may match, not a longer key
// that starts with it.
TEST_F(MacosPlatformTest, PlatformUuid) {
  std::string out =
      data("ioreg.txt", R"(+-o Mac14,2  <class IOPlatformExpertDevice, id 0x100000219, registered>
    {
      "IOPlatformSerialNumber" = "C02XYZ"
      "IOPlatformUUID" = "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809"
      "IOPlatformUUID-copy" = "not this one"
    }
)");
  tools_.add("ioreg", "log_call \"$0\" \"$@\"; cat '" + out + "'");
  EXPECT_EQ(mac_->platform_uuid(), "1A2B3C4D-5E6F-7081-92A3-B4C5D6E7F809");
  EXPECT_EQ(tools_.calls(), "ioreg -rd1 -c IOPlatformExpertDevice\n");

  // A missing key, empty output, a time-out, and a short value under a non-zero exit all give
  // nullopt.
  for (const char* script : {"echo '\"IOPlatformSerialNumber\" = \"C02XYZ\"'", "cat /dev/null",
                             "exec sleep 30", "echo '\"IOPlatformUUID\" = \"AB\"'; exit 2"}) {
    tools_.add("ioreg", script);
    EXPECT_EQ(mac_->platform_uuid(), std::nullopt) << script;
  }
}

TEST_F(MacosPlatformTest, ComputerName) {
  // The printf octal escapes are the same three bytes as the hex escapes below. The leading spaces
  // and trailing blank lines must be stripped.
  tools_.add("scutil", "log_call \"$0\" \"$@\"; printf '  Studio Mac \\342\\200\\224 2\\n\\n'");
  EXPECT_EQ(mac_->computer_name(), "Studio Mac \xe2\x80\x94 2");
  EXPECT_EQ(tools_.calls(), "scutil --get ComputerName\n");
  for (const char* script :
       {"echo '   '", "echo 'ComputerName: not set'; exit 1", "exec sleep 30"}) {
    tools_.add("scutil", script);
    EXPECT_EQ(mac_->computer_name(), std::nullopt) << script;
  }
}

// Finder is asked to show the item; the answer does not wait for `open`, whatever it does.
TEST_F(MacosPlatformTest, RevealAsksFinderWithoutWaiting) {
  // open exits 1, yet reveal still answers true.
  tools_.add("open", "log_call \"$0\" \"$@\"; exit 1");
  EXPECT_TRUE(mac_->reveal("/Volumes/A B/Day 1/x.jpg"));
  // Because reveal does not wait, the log is polled until the script has written its line.
  EXPECT_TRUE(test::wait_for([&] { return !tools_.calls().empty(); }));
  EXPECT_EQ(tools_.calls(), "open -R /Volumes/A B/Day 1/x.jpg\n");
}

// Both variables are set, and data_dir still follows HOME rather than ORRERY_HOME.
TEST_F(MacosPlatformTest, FixedAnswers) {
  ScopedEnv home("HOME", "/Users/studio");
  ScopedEnv orrery_home("ORRERY_HOME", "/elsewhere");
  EXPECT_TRUE(mac_->is_macos());
  EXPECT_EQ(mac_->default_volumes_root(), "/Volumes");
  EXPECT_EQ(mac_->data_dir(), "/Users/studio/Library/Application Support/Orrery");
  EXPECT_EQ(mac_->internal_filesystem(), "APFS");
}

// ScopedPlatform scopes nest. Each one restores exactly the platform it replaced.
TEST(ScopedPlatformTest, ReplacesAndRestoresTheCurrentPlatform) {
  // Remembers the current platform's address, to compare once every scope has ended.
  Platform* before = &platform();
  {
    auto mac = make_macos_platform();
    Platform* raw = mac.get();
    ScopedPlatform scope(std::move(mac));
    EXPECT_EQ(&platform(), raw);
    {
      ScopedPlatform inner(make_linux_platform());
      EXPECT_FALSE(platform().is_macos());
    }
    EXPECT_EQ(&platform(), raw);
  }
  EXPECT_EQ(&platform(), before);
#ifndef __APPLE__
  EXPECT_FALSE(platform().is_macos());
#endif
  EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace orrery
