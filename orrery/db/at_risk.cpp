// Folders whose files exist only once: the drive holding them is their only copy.
#include "orrery/db/db.h"
#include "orrery/db/internal.h"

namespace orrery {

using namespace db_detail;

std::vector<AtRiskFolder> DB::at_risk(const std::optional<std::string>& drive_id) const {
  std::vector<AtRiskFolder> out;
  auto conn = reader();
  // A file has a copy elsewhere by the folder browser's rule: another drive holds a present file
  // of the same name and size in a folder of the same path (a null folder is the top). Cards
  // neither hold copies nor are listed: they are emptied once offloaded.
  Statement& s = conn->cached(
      "SELECT f.drive_id, COALESCE(NULLIF(d.label, ''), d.volume_name), "
      "COALESCE(f.folder, ''), COUNT(*), SUM(f.size), d.mounted, d.location "
      "FROM files f JOIN drives d ON d.id = f.drive_id "
      "WHERE f.present = 1 AND d.kind != 'card' AND (?1 IS NULL OR f.drive_id = ?1) "
      "GROUP BY f.drive_id, COALESCE(f.folder, '') "
      "HAVING SUM(EXISTS (SELECT 1 FROM files c JOIN drives cd ON cd.id = c.drive_id "
      "  WHERE c.name = f.name AND c.size = f.size AND c.present = 1 "
      "  AND c.drive_id != f.drive_id AND cd.kind != 'card' "
      "  AND COALESCE(c.folder, '') = COALESCE(f.folder, ''))) = 0 "
      "ORDER BY SUM(f.size) DESC, f.drive_id, COALESCE(f.folder, '')");
  ResetOnExit r{s};
  if (drive_id)
    s.bind_text(1, *drive_id);
  else
    s.bind_null(1);
  while (s.step()) {
    AtRiskFolder a;
    a.drive_id = opt_text(s, 0).value_or("");
    a.drive_name = opt_text(s, 1).value_or("");
    a.folder = opt_text(s, 2).value_or("");
    a.files = opt_int(s, 3).value_or(0);
    a.bytes = opt_int(s, 4).value_or(0);
    a.connected = opt_int(s, 5).value_or(0) != 0;
    a.location = opt_text(s, 6);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace orrery
