// The login item on macOS (a launch agent) and on Linux (an XDG autostart entry), property-list
// writing, and showing a folder in the file manager.
#include "orrery/platform/desktop.h"

#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "orrery/platform/platform.h"
#include "orrery/util/fs.h"
#include "orrery/util/process.h"

namespace orrery {
namespace {

// Deleter for PlistPtr. It frees only the root handed to it, because to_plist attaches every child
// node to its parent dictionary or array as it builds them.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Builds the tree bottom-up by recursion. Each child node is created and then set into its parent,
// so the caller owns a single root. Example: {"b":1,"a":true} becomes a dictionary holding a then
// b. Any type without a case below (null, binary, discarded) becomes an empty string.
plist_t to_plist(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      plist_t dict = plist_new_dict();
      std::vector<std::string> keys;
      for (const auto& [key, _] : value.items()) keys.push_back(key);
      // Apple's own writers sort the keys; libplist keeps the order of insertion.
      std::sort(keys.begin(), keys.end());
      for (const std::string& key : keys)
        plist_dict_set_item(dict, key.c_str(), to_plist(value[key]));
      return dict;
    }
    case Json::value_t::array: {
      plist_t array = plist_new_array();
      for (const Json& item : value) plist_array_append_item(array, to_plist(item));
      return array;
    }
    case Json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      // libplist keeps integers unsigned and writes a negative one from its two's complement.
      return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return plist_new_uint(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return plist_new_real(value.get<double>());
    case Json::value_t::string:
      return plist_new_string(value.get_ref<const std::string&>().c_str());
    default:
      return plist_new_string("");
  }
}

// ---- macOS: a launch agent in ~/Library/LaunchAgents

class LaunchAgent final : public LoginItem {
 public:
  // The options are copied and held for retire, which is the only place they are read.
  explicit LaunchAgent(const LoginItemOptions& options) : options_(options) {}

  std::string path() const override {
    return join_path(home_dir(),
                     std::string("Library/LaunchAgents/") + LOGIN_ITEM_LABEL + ".plist");
  }

  std::string render(const std::vector<std::string>& arguments,
                     const std::string& stderr_path) const override {
    return launch_agent_plist(LOGIN_ITEM_LABEL, arguments, stderr_path);
  }

  // Gives nullopt when the content is not a property list, its top is not a dictionary,
  // ProgramArguments is missing or is not an array, or any element is not a string. An empty array
  // gives an empty vector, not nullopt.
  std::optional<std::vector<std::string>> arguments_in(const std::string& content) const override {
    std::optional<Json> plist = parse_plist(content);
    if (!plist || !plist->is_object()) return std::nullopt;
    auto args = plist->find("ProgramArguments");
    if (args == plist->end() || !args->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Json& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      out.push_back(arg.get<std::string>());
    }
    return out;
  }

  // The result of run_process is not checked, so retire goes on even when there is nothing loaded
  // to boot out. The sleep is skipped when the wait is zero or negative.
  void retire() override {
    ProcessOptions o;
    o.timeout_seconds = options_.tool_timeout_seconds;
    run_process(
        {"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + LOGIN_ITEM_LABEL}, o);
    if (options_.retire_wait_seconds > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(options_.retire_wait_seconds));
  }

 private:
  const LoginItemOptions options_;
};

// ---- Linux: an XDG autostart entry

// The value of a desktop entry's string escapes undone: \s \n \t \r \\.
std::string unescape_value(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value is kept as it is. An unknown escape keeps both characters,
    // so "\x" stays "\x" while "a\sb" becomes "a b".
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    switch (c) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// Reverses unescape_value except for spaces, which stay literal. unescape_value reads both a
// literal space and "\s" as a space.
std::string escape_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Exec key's own quoting, with "%%" for a literal "%", before the value's escapes.
std::string quote_exec_argument(const std::string& arg) {
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// Reverses quote_exec_argument after unescape_value. Unquoted spaces and tabs end an argument. A
// quote begins or continues the current argument, and `""` yields an empty argument because it
// sets in_arg. Inside quotes a backslash takes the next character literally, while outside quotes
// it is kept. An unclosed quote still yields its argument. Example: "a b" c%%d gives ["a b",
// "c%d"].
std::vector<std::string> split_exec(const std::string& command) {
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < command.size()) {
        cur += command[++i];
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  // "%%" is a literal "%", inside quotes or not.
  for (std::string& a : args) {
    std::string fixed;
    for (std::size_t i = 0; i < a.size(); ++i) {
      fixed += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = fixed;
  }
  return args;
}

class AutostartEntry final : public LoginItem {
 public:
  std::string path() const override {
    // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config under the home folder.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const std::string base =
        config && config[0] == '/' ? std::string(config) : join_path(home_dir(), ".config");
    return join_path(base, std::string("autostart/") + LOGIN_ITEM_LABEL + ".desktop");
  }

  std::string render(const std::vector<std::string>& arguments, const std::string&) const override {
    return autostart_entry(arguments);
  }

  std::optional<std::vector<std::string>> arguments_in(const std::string& content) const override {
    return desktop_entry_exec(content);
  }

  // Left empty because no manager keeps the Linux autostart program running.
  void retire() override {}
};

}  // namespace

// Every platform other than macOS gets the autostart entry. The options only matter for the launch
// agent.
std::unique_ptr<LoginItem> make_login_item(const LoginItemOptions& options) {
  if (platform().is_macos()) return std::make_unique<LaunchAgent>(options);
  return std::make_unique<AutostartEntry>();
}

std::string launch_agent_plist(const std::string& label, const std::vector<std::string>& arguments,
                               const std::string& stderr_path) {
  // The insertion order here does not matter, because xml_plist sorts the keys.
  Json keep_alive = Json::object();
  keep_alive["SuccessfulExit"] = false;
  Json plist = Json::object();
  plist["KeepAlive"] = keep_alive;
  plist["Label"] = label;
  plist["LimitLoadToSessionType"] = "Aqua";
  plist["ProcessType"] = "Interactive";
  plist["ProgramArguments"] = arguments;
  plist["RunAtLoad"] = true;
  plist["StandardErrorPath"] = stderr_path;
  return xml_plist(plist);
}

std::string desktop_exec_argument(const std::string& argument) {
  return escape_value(quote_exec_argument(argument));
}

// Arguments are joined with single spaces. With no arguments the entry has an empty Exec= and no
// TryExec. TryExec carries the program path with only the entry's escapes, not the Exec quoting.
std::string autostart_entry(const std::vector<std::string>& arguments) {
  std::string exec;
  for (const std::string& arg : arguments) {
    if (!exec.empty()) exec += ' ';
    exec += desktop_exec_argument(arg);
  }
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=CORVIDA\n"
      "Comment=Keeps the studio's drives catalogued, copied and in sync\n"
      "Exec=" +
      exec + "\n";
  // A login after the program was removed starts nothing rather than failing.
  if (!arguments.empty()) entry += "TryExec=" + escape_value(arguments.front()) + "\n";
  entry +=
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  return entry;
}

// Reads line by line, dropping a trailing "\r". Only keys inside the [Desktop Entry] group count,
// and lines before any group header are skipped. The first plain Exec key wins, and spaces around
// its "=" are allowed. Without one the result is nullopt.
std::optional<std::vector<std::string>> desktop_entry_exec(const std::string& content) {
  bool in_main_group = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    // For a line shorter than four characters, compare returns non-zero, so the line is skipped.
    if (!in_main_group || line.compare(0, 4, "Exec") != 0) continue;
    std::size_t i = 4;
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size() || line[i] != '=') continue;  // another key, such as "Exec[de]"
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    return split_exec(unescape_value(line.substr(i)));
  }
  return std::nullopt;
}

// The XML buffer belongs to libplist and is released with plist_to_xml_free after it is copied.
// PlistPtr frees the tree on every return path. A null buffer gives an empty string.
std::string xml_plist(const Json& value) {
  PlistPtr root(to_plist(value));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  std::string out = xml ? std::string(xml, length) : std::string();
  plist_to_xml_free(xml);
  return out;
}

// Uses run_process with its default options, so no timeout is set here. False covers both a tool
// that failed and one that could not run.
bool show_folder(const std::string& path) {
  const char* tool = platform().is_macos() ? "open" : "xdg-open";
  return run_process({tool, path}).ok();
}

}  // namespace orrery
