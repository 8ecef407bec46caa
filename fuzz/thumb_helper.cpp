// The thumbnail helper, run as the thumbnail maker runs it, on the input's bytes (after the
// first) under one of the extensions it supports (the first byte picks which). Rules: it ends
// within its time-out; it writes a whole JPEG and exits 0, or writes nothing; sanitizers in it
// report nothing; and it opens no file but its input, its output and the system's libraries and
// data, nor runs another program (traced with strace). Beside the input lie files it must never
// open (a picture and a text), for inputs that refer to them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "orrery/util/process.h"
#include "orrery/util/text.h"

namespace {

// The thumbnail maker's own time-out for a picture.
constexpr double HELPER_TIMEOUT_SECONDS = 30;

std::vector<std::string> g_exts;
orrery::ProcessOptions g_opts;
std::string g_dir;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// System libraries and data a decoder may read; nothing a user keeps.
bool system_path(const std::string& path) {
  for (const char* prefix :
       {"/lib/", "/lib64/", "/usr/", "/proc/", "/sys/", "/dev/null", "/dev/urandom",
        "/etc/ld.so.cache", "/etc/ImageMagick-6/", "/etc/fonts/", "/etc/localtime", "/etc/magic",
        // the OpenMP runtime's mark that it is loaded (LibRaw uses it)
        "/dev/shm/__KMP_REGISTERED_LIB_"})
    if (path.rfind(prefix, 0) == 0) return true;
  // ImageMagick's rules beside the helper
  const std::string rules = "/magick/policy.xml";
  return path.size() > rules.size() &&
         path.compare(path.size() - rules.size(), rules.size(), rules) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/orrery-fuzz-thumb-XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  // Relative names from here on: an input can only name the bait files by their plain names.
  if (::chdir(g_dir.c_str()) != 0) std::abort();
  write_all("secret.txt", "not for the thumbnail\n");
  std::filesystem::copy_file(ORRERY_FUZZ_DATA "/bait.png", "bait.png",
                             std::filesystem::copy_options::overwrite_existing);
  if (!orrery::run_process({"strace", "-V"}).ok()) {
    std::fprintf(stderr, "fuzz: strace is needed to see what the helper opens\n");
    std::abort();
  }
  orrery::ProcessOptions opts;
  opts.timeout_seconds = HELPER_TIMEOUT_SECONDS;
  const auto probe = orrery::run_process({ORRERY_THUMB_HELPER, "--probe"}, opts);
  if (!probe.ok()) {
    std::fprintf(stderr, "fuzz: the helper's probe failed: %s\n", probe.err.c_str());
    std::abort();
  }
  for (const std::string& e : orrery::split(orrery::strip(probe.out), ' '))
    if (!e.empty()) g_exts.push_back(e);
  if (g_exts.empty()) std::abort();
  g_opts.timeout_seconds = HELPER_TIMEOUT_SECONDS;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string ext = g_exts[data[0] % g_exts.size()];
  const std::string in = "in." + ext, out = "out.jpg", trace = "trace.txt";
  write_all(in, orrery::fuzz::text_of(data + 1, size - 1));
  ::unlink(out.c_str());
  ::unlink(trace.c_str());

  const auto run = orrery::run_process(
      {"strace", "-f", "-qq", "-e", "trace=open,openat,openat2,creat,execve,execveat", "-o", trace,
       ORRERY_THUMB_HELPER, in, out, ext},
      g_opts);
  FUZZ_CHECK(run.started);
  FUZZ_CHECK(!run.timed_out);
  FUZZ_CHECK(run.err.find("Sanitizer") == std::string::npos);
  FUZZ_CHECK(run.err.find("runtime error") == std::string::npos);

  struct stat st;
  const bool wrote = ::stat(out.c_str(), &st) == 0;
  if (run.exit_code == 0) {
    FUZZ_CHECK(wrote);
    const std::string jpeg = read_all(out);
    FUZZ_CHECK(jpeg.size() > 4 && jpeg.compare(0, 3, "\xFF\xD8\xFF") == 0 &&
               jpeg.compare(jpeg.size() - 2, 2, "\xFF\xD9") == 0);
  } else {
    FUZZ_CHECK(!wrote);
  }

  static const std::regex opened(
      R"re(^\d+ +(open|openat|openat2|creat)\((?:[^,"]*, )?"([^"]*)".*= (-?\d+))re");
  static const std::regex exec(R"re(^\d+ +execve(at)?\()re");
  int execs = 0;
  std::istringstream lines(read_all(trace));
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, exec)) ++execs;
    std::smatch m;
    if (!std::regex_search(line, m, opened)) continue;
    const std::string path = m[2];
    const bool succeeded = m[3] != "-1";
    if (path == in || path == out) continue;
    if (path.empty() || path[0] != '/') {
      std::fprintf(stderr, "fuzz: the helper tried to open %s\n", path.c_str());
      FUZZ_CHECK(false);
    }
    if (succeeded && !system_path(path)) {
      std::fprintf(stderr, "fuzz: the helper opened %s\n", path.c_str());
      FUZZ_CHECK(false);
    }
  }
  FUZZ_CHECK(execs == 1);  // the helper itself, and nothing it started
  return 0;
}
