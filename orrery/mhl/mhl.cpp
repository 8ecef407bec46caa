// ASC MHL v2 manifests and their history folder.
#include "orrery/mhl/mhl.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "orrery/util/errors.h"
#include "orrery/util/text.h"
#include "orrery/util/time.h"
#include "orrery/util/uuid.h"

namespace orrery {
namespace {

constexpr const char* kChain = "ascmhl_chain.xml";

[[noreturn]] void fail(int err, const std::string& where) {
  throw std::system_error(err, std::generic_category(), where);
}

// Text for XML 1.0: the markup characters as entities, tab and line ends as character
// references (so a name keeps them), and a refusal for what XML cannot carry at all.
std::string xml_text(std::string_view s) {
  if (!is_valid_utf8(s))
    throw UserError("An ASC MHL list cannot name a file whose name is not UTF-8 text: " +
                    clean_utf8(s));
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          throw UserError(
              "An ASC MHL list cannot name a file with a control character in its "
              "name: " +
              clean_utf8(s));
        out += c;
    }
  }
  return out;
}

// The UTC time of `seconds` as "YYYY-MM-DD_HHMMSS", the date part of a generation's name.
std::string name_time(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return buf;
}

// The leading number of a generation's file name "NNNN_..." (four digits or more); 0 otherwise.
long generation_number(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits < 4 || digits > 9 || digits >= name.size() || name[digits] != '_') return 0;
  return std::stol(std::string(name.substr(0, digits)));
}

// The highest generation number in the history folder's names.
long highest_listed(int dir, const std::string& where) {
  const int fd = ::dup(dir);
  if (fd < 0) fail(errno, where);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    fail(err, where);
  }
  ::rewinddir(d);
  long high = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".mhl")
      high = std::max(high, generation_number(name));
  }
  ::closedir(d);
  return high;
}

// The chain file's text; empty when there is none.
std::string read_chain(FileOps& ops, int dir, const std::string& where) {
  OpsFd fd(ops, ops.open(dir, kChain, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) {
    if (errno == ENOENT) return "";
    fail(errno, where + "/" + kChain);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ops.read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, where + "/" + kChain);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The highest sequencenr="N" of a chain's entries.
long highest_in_chain(const std::string& chain) {
  long high = 0;
  const std::string key = "sequencenr=\"";
  for (std::size_t at = chain.find(key); at != std::string::npos; at = chain.find(key, at + 1)) {
    std::size_t i = at + key.size();
    long n = 0;
    while (i < chain.size() && chain[i] >= '0' && chain[i] <= '9' && n < 100000000)
      n = n * 10 + (chain[i++] - '0');
    high = std::max(high, n);
  }
  return high;
}

// Creates `name` in `dir` exclusively and writes `data` to the device; false when the name is
// taken.
bool write_new(FileOps& ops, int dir, const std::string& name, const std::string& data,
               const std::string& where) {
  OpsFd fd(ops,
           ops.open(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return false;
    fail(errno, where + "/" + name);
  }
  try {
    if (!write_all(ops, fd.get(), data) || ops.flush(fd.get()) != 0 || !fd.close())
      fail(errno, where + "/" + name);
  } catch (...) {
    fd.reset();
    (void)ops.unlink(dir, name.c_str());
    throw;
  }
  return true;
}

}  // namespace

std::string mhl_manifest(const MhlCreator& creator, const std::vector<MhlFile>& files) {
  const std::string when = iso_from_seconds(creator.created);
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n"
      "  <creatorinfo>\n"
      "    <creationdate>" +
      when + "</creationdate>\n    <hostname>" + xml_text(clean_utf8(creator.hostname)) +
      "</hostname>\n    <tool version=\"" + xml_text(creator.tool_version) + "\">CORVIDA</tool>\n";
  if (!creator.author.empty())
    x += "    <author>" + xml_text(clean_utf8(creator.author)) + "</author>\n";
  x += "  </creatorinfo>\n  <processinfo>\n    <process>transfer</process>\n  </processinfo>\n";
  if (!files.empty()) {
    x += "  <hashes>\n";
    for (const MhlFile& f : files) {
      x += "    <hash>\n      <path size=\"" + std::to_string(f.size) + "\"";
      if (f.mtime) x += " lastmodificationdate=\"" + iso_from_seconds(*f.mtime) + "\"";
      x += ">" + xml_text(f.path) + "</path>\n      <xxh128 action=\"original\" hashdate=\"" +
           when + "\">" + f.xxh128 + "</xxh128>\n    </hash>\n";
    }
    x += "  </hashes>\n";
  }
  x += "</hashlist>\n";
  return x;
}

std::string c4_id(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha512(), nullptr) != 1 || len != 64)
    throw std::runtime_error("SHA-512 is not available");
  static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // The digest as a big number, divided by 58 again and again; the remainders are the digits,
  // lowest first.
  std::vector<unsigned char> num(md, md + 64);
  std::string digits;
  while (std::any_of(num.begin(), num.end(), [](unsigned char b) { return b != 0; })) {
    unsigned rem = 0;
    for (unsigned char& b : num) {
      const unsigned cur = rem * 256 + b;
      b = static_cast<unsigned char>(cur / 58);
      rem = cur % 58;
    }
    digits += kAlphabet[rem];
  }
  while (digits.size() < 88) digits += '1';
  std::reverse(digits.begin(), digits.end());
  return "c4" + digits;
}

std::string add_mhl_generation(FileOps& ops, int history_dir, const std::string& history_path,
                               const std::string& folder, double created,
                               const std::string& manifest) {
  const std::string chain = read_chain(ops, history_dir, history_path);
  const std::string closing = "</ascmhldirectory>";
  const std::size_t end = chain.rfind(closing);
  if (!chain.empty() && end == std::string::npos)
    throw std::runtime_error("The ASC MHL chain file " + history_path + "/" + kChain +
                             " is not one this program can add to.");

  // Numbered after every generation the chain or the folder knows; a number taken meanwhile
  // moves on to the next.
  long seq = std::max(highest_in_chain(chain), highest_listed(history_dir, history_path)) + 1;
  std::string name;
  for (int tries = 0;; ++tries, ++seq) {
    char num[24];
    std::snprintf(num, sizeof num, "%04ld", seq);
    name = std::string(num) + "_" + folder + "_" + name_time(created) + ".mhl";
    if (write_new(ops, history_dir, name, manifest, history_path)) break;
    if (tries >= 1000) fail(EEXIST, history_path + "/" + name);
  }

  const std::string entry = "  <hashlist sequencenr=\"" + std::to_string(seq) + "\">\n    <path>" +
                            xml_text(name) + "</path>\n    <c4>" + c4_id(manifest) +
                            "</c4>\n  </hashlist>\n";
  std::string text;
  if (chain.empty()) {
    text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n" +
        entry + closing + "\n";
  } else {
    // The entries already there stay byte for byte; the new one goes before the end tag.
    std::size_t at = end;
    while (at > 0 && (chain[at - 1] == ' ' || chain[at - 1] == '\t')) --at;
    text = chain.substr(0, at) + entry + chain.substr(at);
  }
  // The chain is the one file of the history that changes: written whole under a name of its
  // own, then put in place in one step, so a reader sees the old chain or the new, never half.
  const std::string tmp = "." + std::string(kChain) + "." + random_hex(12) + ".tmp";
  if (!write_new(ops, history_dir, tmp, text, history_path)) fail(EEXIST, history_path + "/" + tmp);
  if (ops.rename(history_dir, tmp.c_str(), history_dir, kChain) != 0) {
    const int err = errno;
    (void)ops.unlink(history_dir, tmp.c_str());
    fail(err, history_path + "/" + kChain);
  }
  if (ops.flush(history_dir) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
    fail(errno, history_path);
  return name;
}

}  // namespace orrery
