// Files at risk over a small catalogue: which folders have no file copied to another drive, by
// the folder browser's rule (same folder path, name and size), with cards neither holding copies
// nor listed and this computer's own folders counting.
#include <gtest/gtest.h>

#include "orrery/db/db.h"
#include "tests/support.h"

namespace orrery {
namespace {

class AtRisk : public ::testing::Test {
 protected:
  AtRisk() : db(dir.sub("c.sqlite")) {
    drive("A", "Backup A", "external", 1, "shelf 2");
    drive("B", "Backup B", "external", 0, std::nullopt);
    drive("C", "EOS_DIGITAL", "card", 1, std::nullopt);
    drive("M", "Studio Mac", "internal", 1, std::nullopt);
  }
  void drive(const std::string& id, const std::string& name, const std::string& kind, int mounted,
             const std::optional<std::string>& location) {
    DriveRecord d;
    d.id = id;
    d.volume_name = name;
    d.kind = kind;
    d.mounted = mounted;
    db.upsert_drive(d);
    db.set_drive_info(id, std::nullopt, location, std::nullopt);
  }
  // "drive:path:size", present unless it ends with ":gone".
  void files(const std::vector<std::string>& specs) {
    for (const std::string& s : specs) {
      const auto a = s.find(':'), b = s.find(':', a + 1), c = s.find(':', b + 1);
      const std::string drive = s.substr(0, a), path = s.substr(a + 1, b - a - 1);
      db.put_file(drive, path, std::stoll(s.substr(b + 1, c - b - 1)), 1.0);
      if (c != std::string::npos) db.remove_file(drive, path);
    }
  }
  static std::vector<std::string> listed(const std::vector<AtRiskFolder>& list) {
    std::vector<std::string> out;
    for (const auto& f : list)
      out.push_back(f.drive_id + ":" + f.folder + ":" + std::to_string(f.files) + ":" +
                    std::to_string(f.bytes));
    return out;
  }

  test::TempDir dir;
  DB db;
};

TEST_F(AtRisk, FoldersWithNoFileElsewhereLargestFirst) {
  files({
      "A:S1/x.jpg:10", "A:S1/y.jpg:20", "B:S1/x.jpg:10",  // one file copied: the folder is not
      "A:S2/z.jpg:900",                                   // only here
      "A:S3/w.jpg:50", "B:S3/w.jpg:51",                   // the other size is another file
      "A:S4/v.jpg:40", "B:Other/v.jpg:40",                // another folder is not a copy
      "A:S5/u.jpg:30", "C:S5/u.jpg:30",                   // a card holds no copies
      "A:S6/t.jpg:60", "M:S6/t.jpg:60",                   // the computer's own folders count
      "A:S7/s.jpg:70", "B:S7/s.jpg:70:gone",              // a copy since gone
      "A:r.jpg:5",                                        // the top of the drive
  });
  EXPECT_EQ(listed(db.at_risk(std::nullopt)),
            (std::vector<std::string>{"A:S2:1:900", "A:S7:1:70", "B:S3:1:51", "A:S3:1:50",
                                      "A:S4:1:40", "B:Other:1:40", "A:S5:1:30", "A::1:5"}));
  const auto b = db.at_risk(std::string("B"));
  EXPECT_EQ(listed(b), (std::vector<std::string>{"B:S3:1:51", "B:Other:1:40"}));
  EXPECT_EQ(b[0].drive_name, "Backup B");
  EXPECT_FALSE(b[0].connected);
  EXPECT_EQ(b[0].location, std::nullopt);
  const auto a = db.at_risk(std::string("A"));
  EXPECT_TRUE(a[0].connected);
  EXPECT_EQ(a[0].location, "shelf 2");
}

}  // namespace
}  // namespace orrery
