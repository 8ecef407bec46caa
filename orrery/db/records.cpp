/*
 * Converts drive and job records to their JSON forms and rebuilds a job record from JSON. Small
 * helpers turn absent optionals into null and read keys leniently, letting wrongly typed values
 * fall back to defaults.
 */
#include "orrery/db/records.h"

namespace orrery {
namespace {

Json opt(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json opt(const std::optional<std::int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> text_or_null(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing key, a null or any non-string value gives none, so a number stored under "title" is
  // dropped.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t int_or_zero(const Json& j, const char* key) {
  auto it = j.find(key);
  // A missing or non-numeric value gives 0 instead of failing.
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<std::int64_t>();
}

std::vector<std::string> texts(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::string DriveRecord::display_name() const {
  // An empty label falls back to the volume name just as a missing one does.
  return label && !label->empty() ? *label : volume_name;
}

Json DriveRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["volume_uuid"] = opt(volume_uuid);
  j["volume_name"] = volume_name;
  j["kind"] = kind;
  j["filesystem"] = filesystem;
  j["total_bytes"] = opt(total_bytes);
  j["free_bytes"] = opt(free_bytes);
  j["mounted"] = mounted;
  j["mount_point"] = mount_point;
  j["writable"] = writable;
  // Until the drive's row is known, both keys are left out entirely rather than sent as null.
  if (info_known) {
    j["label"] = opt(label);
    j["location"] = opt(location);
  }
  return j;
}

Json JobRecord::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["mode"] = mode;
  j["title"] = opt(title);
  j["operator"] = opt(operator_name);
  j["source_path"] = opt(source_path);
  j["source_drive"] = opt(source_drive);
  j["dest_paths"] = dest_paths;
  j["dest_drives"] = dest_drives;
  j["total_files"] = total_files;
  j["done_files"] = done_files;
  j["total_bytes"] = total_bytes;
  j["done_bytes"] = done_bytes;
  j["speed_bps"] = speed_bps;
  j["current_file"] = opt(current_file);
  j["status"] = opt(status);
  j["verified"] = verified;
  j["error"] = opt(error);
  j["started_at"] = opt(started_at);
  j["finished_at"] = opt(finished_at);
  j["updated_at"] = opt(updated_at);
  return j;
}

JobRecord JobRecord::from_json(const Json& j) {
  JobRecord r;
  // id and mode have no null form, so a missing or non-string value becomes "".
  r.id = text_or_null(j, "id").value_or("");
  r.mode = text_or_null(j, "mode").value_or("");
  r.title = text_or_null(j, "title");
  r.operator_name = text_or_null(j, "operator");
  r.source_path = text_or_null(j, "source_path");
  r.source_drive = text_or_null(j, "source_drive");
  r.dest_paths = texts(j, "dest_paths");
  r.dest_drives = texts(j, "dest_drives");
  r.total_files = int_or_zero(j, "total_files");
  r.done_files = int_or_zero(j, "done_files");
  r.total_bytes = int_or_zero(j, "total_bytes");
  r.done_bytes = int_or_zero(j, "done_bytes");
  r.speed_bps = int_or_zero(j, "speed_bps");
  r.current_file = text_or_null(j, "current_file");
  r.status = text_or_null(j, "status");
  auto v = j.find("verified");
  // Only true or a non-zero number counts as verified; a string such as "1" gives false.
  r.verified = v != j.end() &&
               ((v->is_boolean() && v->get<bool>()) || (v->is_number() && v->get<double>() != 0));
  r.error = text_or_null(j, "error");
  r.started_at = text_or_null(j, "started_at");
  r.finished_at = text_or_null(j, "finished_at");
  r.updated_at = text_or_null(j, "updated_at");
  return r;
}

}  // namespace orrery
