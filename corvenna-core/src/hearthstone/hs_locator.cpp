/*
 * Finds the game's install folder, its log.config and its Power.log on a host where the game lives
 * in a Wine prefix. Environment values become an HsEnv, whose dosdevices folder turns Windows
 * paths into host paths for both the drive scan and the search of the agent's product.db. From an
 * install folder the code works back to the prefix, and so to the settings folder where log.config
 * is read or rewritten. Log lookups need the install folder alone. Most failures come back as an
 * empty optional or path, so callers test for those before building on a result.
 */
#include "hearthstone/hs_locator.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/fs_util.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace cv {

namespace fs = std::filesystem;

namespace {

// Keeps an unset variable (nullopt) apart from an empty one, and copies the text because getenv's
// storage can change when the environment does.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool set_and_non_empty(const std::optional<std::string>& v) { return v && !v->empty(); }

// The effective user's name from the password database. Several threads ask
// at once (the engine, the drive scan), so the reentrant form: getpwuid()
// fills one static record for the whole process.
std::optional<std::string> account_name() {
  // sysconf may return -1 for no fixed limit; the buffer then starts at 1024 bytes.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, after which the
    // same error ends in nullopt instead of looping on.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_name == nullptr) return std::nullopt;
    // pw_name points into buf, so the name must be copied out before the function returns.
    return std::string(pw.pw_name);
  }
}

// status() follows links, so a dangling link counts as absent.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// A relative Windows path as path components; empty components are dropped.
fs::path join_windows_components(fs::path base, std::string_view rel) {
  // Going part by part keeps a leading separator away from operator/=, which would take "/Games"
  // as an absolute path and discard base. "\Games\\Hearthstone" adds just Games and Hearthstone.
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) base /= std::string(rel.substr(i, j - i));
    i = j + 1;
  }
  return base;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// False for control characters and for signs Windows forbids in names; these end the backward walk
// in search_agent_db_text. The colon and both slashes pass, since a whole path such as C:\Games
// must survive the walk.
bool is_path_char(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  switch (cp) {
    case '"': case '*': case '<': case '>': case '?': case '|':
      return false;
    default:
      return true;
  }
}

// Start of the code point that ends just before byte i of valid UTF-8.
size_t prev_char_start(std::string_view s, size_t i) {
  // i must be at least 1, as it is lowered before the first test. Bytes of the form 10xxxxxx
  // continue a character, so from the end of a three-byte character the loop steps back three
  // times.
  do {
    --i;
  } while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  return i;
}

// Only hay is folded to lower case, so needle must already be lower case.
size_t find_ascii_nocase(std::string_view hay, std::string_view needle, size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < needle.size() && same; ++k) {
      char c = hay[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == needle[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// Comparing sizes first avoids building two lower-case copies for texts that cannot match.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// Milliseconds since the Unix epoch, rounded down. A time before 1970 is negative, which
// next_power_log_entry refuses.
std::optional<int64_t> mtime_ms(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// One setting of the [Power] section. enable_power_log writes every pair, while
// read_log_config_status asks only for those marked tested, so a file with a different
// ConsolePrinting still counts as ok.
struct RequiredPair {
  std::string_view key;
  std::string_view value;
  bool tested;
};
constexpr RequiredPair kPowerPairs[] = {
    {"LogLevel", "1", true},        {"FilePrinting", "True", true}, {"ConsolePrinting", "False", false},
    {"ScreenPrinting", "False", false}, {"Verbose", "True", true},
};

const std::string kPower = "Power";

}  // namespace

// --- environment ------------------------------------------------------------

HsEnv hs_env_from(std::optional<std::string> local_app_data, std::optional<std::string> program_data,
                  std::optional<std::string> wine_prefix, std::optional<std::string> home,
                  std::optional<std::string> user) {
  // An empty value counts as unset throughout. With no wine_prefix, a home of /home/u and a user
  // u, local_app_data becomes /home/u/.wine/drive_c/users/u/AppData/Local.
  HsEnv env;
  fs::path prefix;
  if (set_and_non_empty(wine_prefix)) {
    prefix = *wine_prefix;
  } else if (set_and_non_empty(home)) {
    prefix = fs::path(*home) / ".wine";
  }
  if (!prefix.empty()) env.dosdevices = prefix / "dosdevices";

  // A given folder wins over one derived from the prefix. With neither, or with a prefix but no
  // user, the path stays empty, and hs_enable_log_task refuses to write.
  if (set_and_non_empty(local_app_data)) {
    env.local_app_data = *local_app_data;
  } else if (!prefix.empty() && set_and_non_empty(user)) {
    env.local_app_data = prefix / "drive_c" / "users" / *user / "AppData" / "Local";
  }
  if (set_and_non_empty(program_data)) {
    env.program_data = *program_data;
  } else if (!prefix.empty()) {
    env.program_data = prefix / "drive_c" / "ProgramData";
  }
  return env;
}

namespace {

std::optional<std::string> user_from_environment() {
  auto user = env_value("USER");
  if (!set_and_non_empty(user)) user = env_value("LOGNAME");
  // Services and some launchers set neither: the account's own name.
  if (!set_and_non_empty(user)) {
    if (auto name = account_name()) user = std::move(name);
  }
  return user;
}

HsEnv env_with_prefix(std::optional<std::string> wine_prefix) {
  // Windows names are case-insensitive; the game's own spelling comes first.
  auto program_data = env_value("ProgramData");
  if (!program_data) program_data = env_value("PROGRAMDATA");
  return hs_env_from(env_value("LOCALAPPDATA"), program_data, std::move(wine_prefix), env_value("HOME"),
                     user_from_environment());
}

// The prefix of a path: the folder above its drive_c, or above the
// dosdevices its drive letter hangs from (the nearest one).
std::optional<fs::path> prefix_in_path(const fs::path& p) {
  // The loop does not stop at the first match, so the last one, nearest to the end of the path,
  // wins. For /home/u/.wine/drive_c/Games the result is /home/u/.wine. A match at the very start
  // has no folder above it and is passed over.
  std::optional<fs::path> found;
  fs::path walked;
  for (const auto& part : p) {
    if ((part == "drive_c" || part == "dosdevices") && !walked.empty()) found = walked;
    walked /= part;
  }
  return found;
}

}  // namespace

HsEnv hs_env_from_environment() { return env_with_prefix(env_value("WINEPREFIX")); }

std::optional<fs::path> wine_prefix_of(const fs::path& install) {
  if (install.empty()) return std::nullopt;
  // The path as written is tried before links are resolved: a drive under dosdevices is often a
  // link to a folder outside the prefix, and canonical() would lose the prefix's name.
  if (auto p = prefix_in_path(install.lexically_normal())) return p;
  // A link into a prefix (~/Games/hs -> .../drive_c/...).
  std::error_code ec;
  const fs::path real = fs::canonical(install, ec);
  if (ec) return std::nullopt;
  return prefix_in_path(real);
}

// Uses the prefix that the install lies in, in place of WINEPREFIX. Without an install, or for one
// outside a prefix, the plain environment decides.
HsEnv hs_env_for_install(const std::optional<fs::path>& install) {
  const std::optional<fs::path> prefix = install ? wine_prefix_of(*install) : std::nullopt;
  if (!prefix) return hs_env_from_environment();
  HsEnv env = env_with_prefix(prefix->string());
  // A LOCALAPPDATA that is set and not empty has already been used, and must not be replaced by a
  // guess from the users folder.
  if (env_value("LOCALAPPDATA").value_or("").empty()) {
    // Proton names the prefix's user "steamuser", not after the account.
    std::error_code ec;
    if (!fs::is_directory(env.local_app_data, ec)) {
      std::vector<fs::path> users;
      // With an error code passed in, a users folder that cannot be opened gives an empty loop
      // rather than an exception.
      for (const auto& entry : fs::directory_iterator(*prefix / "drive_c" / "users", ec)) {
        std::error_code dir_ec;
        if (entry.path().filename() != "Public" && fs::is_directory(entry.path() / "AppData" / "Local", dir_ec))
          users.push_back(entry.path());
      }
      // With two or more candidates there is no telling which user runs the game, so the derived
      // path stays even though it is not a folder.
      if (users.size() == 1) env.local_app_data = users.front() / "AppData" / "Local";
    }
  }
  return env;
}

// --- install folder ---------------------------------------------------------

bool has_hearthstone_exe(const fs::path& folder) {
  // An empty folder would make the test look for Hearthstone.exe in the current directory.
  if (folder.empty()) return false;
  return metadata_readable(folder / "Hearthstone.exe");
}

// An empty base gives a relative path, so code that writes must check the base first, as
// hs_enable_log_task does.
fs::path log_config_path_in(const fs::path& base) { return base / "Blizzard" / "Hearthstone" / "log.config"; }

fs::path log_config_path() { return log_config_path_in(hs_env_from_environment().local_app_data); }

fs::path log_config_path_for(const std::optional<fs::path>& install) {
  return log_config_path_in(hs_env_for_install(install).local_app_data);
}

// The order is the order of preference: scan_drives_for_install_in returns the first folder on a
// drive that holds the game.
const std::vector<std::string_view>& drive_suffixes() {
  static const std::vector<std::string_view> table = {
      "Program Files (x86)\\Hearthstone",
      "Program Files\\Hearthstone",
      "Hearthstone",
      "Battle.net\\Hearthstone",
      "Blizzard\\Hearthstone",
      "Blizzard Games\\Hearthstone",
      "Games\\Hearthstone",
      "Game\\Hearthstone",
      "炉石传说",
      "Games\\炉石传说",
      "Program Files (x86)\\炉石传说",
  };
  return table;
}

std::optional<fs::path> scan_drives_for_install_in(const fs::path& dosdevices) {
  if (dosdevices.empty()) return std::nullopt;
  // A and B are floppy letters and never tried.
  for (char letter = 'c'; letter <= 'z'; ++letter) {
    const fs::path root = dosdevices / std::string{letter, ':'};
    // A missing drive is passed over here, before the whole suffix table is tried on it. A lower
    // drive letter wins over a better suffix on a later drive.
    if (!metadata_readable(root)) continue;
    for (const auto suffix : drive_suffixes()) {
      auto candidate = join_windows_components(root, suffix);
      if (has_hearthstone_exe(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> scan_drives_for_install() {
  return scan_drives_for_install_in(hs_env_from_environment().dosdevices);
}

namespace {
// Finds a letter, a colon and a slash of either kind in a row. In "..D:/Games" the result is 2; a
// bare "D:" at the end does not match.
std::optional<size_t> first_drive_pattern(std::string_view segment) {
  for (size_t i = 0; i + 3 <= segment.size(); ++i) {
    if (is_ascii_letter(static_cast<unsigned char>(segment[i])) && segment[i + 1] == ':' &&
        (segment[i + 2] == '\\' || segment[i + 2] == '/')) {
      return i;
    }
  }
  return std::nullopt;
}
}  // namespace

// Keeps everything from the first drive pattern to the end, so the caller must cut off what
// follows the path. "run D:/Games" gives "D:\Games".
std::optional<std::string> extract_drive_path(std::string_view segment) {
  const auto i = first_drive_pattern(segment);
  if (!i) return std::nullopt;
  std::string out(segment.substr(*i));
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::optional<fs::path> host_path_of_windows_path(std::string_view windows_path, const fs::path& dosdevices) {
  if (dosdevices.empty() || windows_path.size() < 2 ||
      !is_ascii_letter(static_cast<unsigned char>(windows_path[0])) || windows_path[1] != ':') {
    return std::nullopt;
  }
  // Wine names its drive entries in lower case, so "D:\Games" becomes d:/Games under dosdevices.
  // The result is not checked for existence.
  const char letter = to_lower_ascii(windows_path.substr(0, 1))[0];
  return join_windows_components(dosdevices / std::string{letter, ':'}, windows_path.substr(2));
}

// For each "hearthstone", walks back over path characters to the start of the run, then takes the
// text from the first drive pattern in it to the end of the word. In
// "D:\Games\Hearthstone\Hearthstone.exe" the first candidate is "D:\Games\Hearthstone"; if accept
// refuses it, the next is "D:\Games\Hearthstone\Hearthstone".
std::optional<std::string> search_agent_db_text(std::string_view bytes,
                                                const std::function<bool(const std::string&)>& accept) {
  // Searched as text, not parsed: the paths sit in it as readable runs.
  const std::string text = sanitize_utf8(bytes);
  constexpr std::string_view kWord = "hearthstone";
  size_t from = 0;
  // The walk of the previous occurrence: a walk that reaches its end would
  // go on exactly as it did, so it stops there and reuses its start. The same
  // holds for the first drive pattern of the segment.
  size_t prev_end = 0;
  size_t prev_start = 0;
  std::optional<size_t> prev_drive;
  while (true) {
    const size_t at = find_ascii_nocase(text, kWord, from);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t end = at + kWord.size();
    // The next search starts after this word, so every round moves forward and the loop ends.
    from = end;
    size_t start = end;
    bool joined = false;
    while (start > 0) {
      // prev_end is 0 until a first occurrence has been walked, so 0 means there is nothing to
      // join.
      if (prev_end > 0 && start == prev_end) {
        start = prev_start;
        joined = true;
        break;
      }
      const size_t prev = prev_char_start(text, start);
      size_t j = prev;
      // utf8_next moves the index it is given, so it works on the copy j and prev still marks the
      // start of the character.
      if (!is_path_char(utf8_next(text, j))) break;
      start = prev;
    }
    std::optional<size_t> drive;
    // The joined run begins where the old one did, so the pattern found first there is still the
    // first.
    if (joined && prev_drive) {
      drive = prev_drive;
    } else {
      // A pattern may straddle the old end: look again at its last two bytes.
      const size_t scan_from = joined ? std::max(start, prev_end >= 2 ? prev_end - 2 : 0) : start;
      // The match is relative to the part searched, so scan_from is added to get a position in
      // text.
      if (const auto found = first_drive_pattern(std::string_view(text).substr(scan_from, end - scan_from))) {
        drive = scan_from + *found;
      }
    }
    // Stored before the tests below, because a refused or overlong candidate still has to serve
    // the next occurrence.
    prev_end = end;
    prev_start = start;
    prev_drive = drive;
    if (!drive || end - *drive > kMaxWindowsPath) continue;
    std::string candidate = text.substr(*drive, end - *drive);
    std::replace(candidate.begin(), candidate.end(), '/', '\\');
    if (accept(candidate)) return candidate;
  }
}

std::optional<fs::path> find_install_from_agent_db(const fs::path& base, const fs::path& dosdevices) {
  if (base.empty()) return std::nullopt;
  const auto bytes = read_regular_file(base / "Battle.net" / "Agent" / "product.db", kAgentDbMaxBytes);
  if (!bytes) return std::nullopt;
  // A path in the database can belong to a removed install, so a candidate counts only when its
  // host folder holds the .exe.
  const auto found = search_agent_db_text(*bytes, [&](const std::string& candidate) {
    const auto host = host_path_of_windows_path(candidate, dosdevices);
    return host && has_hearthstone_exe(*host);
  });
  if (!found) return std::nullopt;
  return host_path_of_windows_path(*found, dosdevices);
}

std::optional<fs::path> find_install_from_agent_db(const fs::path& base) {
  return find_install_from_agent_db(base, hs_env_from_environment().dosdevices);
}

// --- log.config -------------------------------------------------------------

IniDoc parse_ini(std::string_view text) {
  // A section that appears twice is merged into one, and a repeated key keeps its first place but
  // takes the last value. Lines before the first section or without "=" are not kept, so they are
  // gone after write_ini.
  IniDoc doc;
  IniDoc::Pairs* current = nullptr;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = nl == std::string_view::npos ? text.substr(i) : text.substr(i, nl - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);

    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
      std::string name(line.substr(1, line.size() - 2));
      auto [it, inserted] = doc.sections.try_emplace(name);
      if (inserted) doc.order.push_back(name);
      current = &it->second;
      continue;
    }
    const size_t eq = line.find('=');
    // The first "=" splits the line, so "a=b=c" gives the key a and the value "b=c".
    if (!current || eq == std::string_view::npos) continue;
    std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    auto found = std::find_if(current->begin(), current->end(), [&](const auto& p) { return p.first == key; });
    if (found != current->end()) {
      found->second = std::move(value);
    } else {
      current->emplace_back(std::move(key), std::move(value));
    }
  }
  return doc;
}

// Writes only sections named in order, so whoever adds a section must add its name there too. Line
// feeds go before each line but the first, with one at the end: "[A]", "x=1" and "[B]" follow each
// other without blank lines, and an empty document gives an empty text.
std::string write_ini(const IniDoc& doc) {
  std::string out;
  for (size_t s = 0; s < doc.order.size(); ++s) {
    const auto& name = doc.order[s];
    if (s > 0) out += '\n';
    out += '[';
    out += name;
    out += ']';
    const auto it = doc.sections.find(name);
    if (it == doc.sections.end()) continue;
    for (const auto& [k, v] : it->second) {
      out += '\n';
      out += k;
      out += '=';
      out += v;
    }
  }
  if (!doc.order.empty()) out += '\n';
  return out;
}

LogConfigStatus read_log_config_status(const fs::path& path) {
  LogConfigStatus st;
  st.file = sanitize_utf8(path.string());
  const auto text = read_regular_file(path, kLogConfigMaxBytes);
  // A file that cannot be read or is not UTF-8 is reported with exists false, just like a missing
  // one.
  if (!text || !is_valid_utf8(*text)) return st;
  st.exists = true;
  const IniDoc doc = parse_ini(*text);
  const auto power = doc.sections.find(kPower);
  if (power == doc.sections.end()) return st;
  for (const auto& req : kPowerPairs) {
    if (!req.tested) continue;
    const auto& pairs = power->second;
    const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == req.key; });
    // Values match without regard to case, so "true" passes for "True", but the key must be
    // spelled exactly. A missing key fails as a wrong value does.
    if (it == pairs.end() || !equals_ascii_nocase(it->second, req.value)) return st;
  }
  st.ok = true;
  return st;
}

Result<LogConfigStatus> enable_power_log(const fs::path& path) {
  std::error_code ec;
  auto text = read_regular_file(path, kLogConfigMaxBytes, &ec);
  if (!text) {
    // Only a missing file may be started from nothing. After another error the file may hold
    // settings, and writing would replace them.
    if (ec != std::errc::no_such_file_or_directory) {
      return Result<LogConfigStatus>::err("无法读取现有的 log.config（" + ec.message() + "），未改动");
    }
    text.emplace();
  } else if (!is_valid_utf8(*text)) {
    return Result<LogConfigStatus>::err("现有的 log.config 不是 UTF-8 文本，未改动");
  }

  IniDoc doc = parse_ini(*text);
  // Finds an existing [Power] section or adds an empty one, so the other sections and the further
  // keys of [Power] are carried over.
  auto [power, inserted] = doc.sections.try_emplace(kPower);
  if (inserted) doc.order.push_back(kPower);
  for (const auto& req : kPowerPairs) {
    auto& pairs = power->second;
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == req.key; });
    if (it != pairs.end()) {
      it->second = std::string(req.value);
    } else {
      pairs.emplace_back(std::string(req.key), std::string(req.value));
    }
  }

  if (const auto wec = write_atomic(path, write_ini(doc))) return Result<LogConfigStatus>::err(wec.message());
  // Reads the file back, so the status tells what is on disk rather than what was meant to be
  // written.
  return read_log_config_status(path);
}

Result<LogConfigStatus> hs_enable_log_task(const std::optional<fs::path>& install) {
  // The log.config belongs to one install's prefix: without one found, a
  // guess would write a file the game never reads (or make a prefix).
  if (!install) return Result<LogConfigStatus>::err("还没找到炉石：请先选择包含 Hearthstone.exe 的文件夹");
  const fs::path base = hs_env_for_install(install).local_app_data;
  // Without the game's settings folder the path would be relative: never
  // write into whatever folder the program was started from.
  if (base.empty() || !base.is_absolute())
    return Result<LogConfigStatus>::err("找不到炉石的设置文件夹（没有 LOCALAPPDATA，也没有 Wine 前缀）");
  std::error_code ec;
  if (!fs::is_directory(base, ec))
    return Result<LogConfigStatus>::err("找不到炉石的设置文件夹 " + sanitize_utf8(base.string()) + "，没有写入");
  return enable_power_log(log_config_path_in(base));
}

// --- log folders ------------------------------------------------------------

bool is_log_folder_name(std::string_view name) {
  // Checks six groups of digits by width alone, not by value: Hearthstone_0000_00_00_00_00_00
  // passes. The fixed widths are what lets look_up_power_log compare names as text.
  constexpr std::string_view kPrefix = "Hearthstone_";
  if (!starts_with(name, kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  constexpr size_t kWidths[] = {4, 2, 2, 2, 2, 2};
  size_t part = 0;
  size_t i = 0;
  while (true) {
    size_t j = name.find('_', i);
    if (j == std::string_view::npos) j = name.size();
    // The test of part comes first, so a seventh group is refused before kWidths is read past its
    // end.
    if (part >= std::size(kWidths) || j - i != kWidths[part]) return false;
    for (size_t k = i; k < j; ++k) {
      if (name[k] < '0' || name[k] > '9') return false;
    }
    ++part;
    if (j == name.size()) break;
    i = j + 1;
  }
  return part == std::size(kWidths);
}

// Looser than is_log_folder_name: the prefix is enough, but the folder must already hold a
// Power.log whose size and time can be read.
std::optional<LogFolder> next_power_log_entry(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (name.size() < 12 || !starts_with(name, "Hearthstone_")) return std::nullopt;
  const fs::path file = entry.path() / "Power.log";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  const auto ms = mtime_ms(file);
  // A negative time would turn into a huge number in the unsigned field and sort as the newest.
  if (!ms || *ms < 0) return std::nullopt;
  return LogFolder{sanitize_utf8(file.string()), static_cast<uint64_t>(size), static_cast<uint64_t>(*ms)};
}

std::optional<std::string> next_log_folder_name(const fs::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  if (!is_log_folder_name(name)) return std::nullopt;
  return name;
}

namespace {
// Calls f for each entry of a folder that can be listed; stops at the first
// entry that cannot be read.
template <class F>
void for_each_entry(const fs::path& folder, F&& f) {
  // Errors end the walk quietly, so callers keep the entries seen so far and cannot tell a partial
  // listing from a full one.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    f(*it);
  }
}
}  // namespace

std::vector<LogFolder> list_power_logs(const fs::path& install_dir) {
  std::vector<LogFolder> out;
  if (install_dir.empty()) return out;
  for_each_entry(install_dir / "Logs", [&](const fs::directory_entry& e) {
    if (auto f = next_power_log_entry(e)) out.push_back(std::move(*f));
  });
  // Newest first; logs with the same time keep the order in which the folder listed them.
  std::stable_sort(out.begin(), out.end(), [](const LogFolder& a, const LogFolder& b) { return a.mtime > b.mtime; });
  return out;
}

// Picks the log to follow. A dated folder without its Power.log sets awaited and leaves file
// empty; otherwise file is the dated log or the root one, whichever was written later.
PowerLogLookup look_up_power_log(const fs::path& install_dir) {
  PowerLogLookup out;
  if (install_dir.empty()) return out;
  const fs::path logs = install_dir / "Logs";
  std::error_code ec;
  fs::directory_iterator probe(logs, ec);
  if (ec) return out;

  for_each_entry(logs, [&](const fs::directory_entry& e) {
    // Groups of fixed width make text order the same as time order, so the greatest name is the
    // newest folder, whatever its modification time.
    if (auto name = next_log_folder_name(e); name && *name > out.newest_folder) out.newest_folder = std::move(*name);
  });
  if (!out.newest_folder.empty()) {
    const fs::path dated = logs / out.newest_folder / "Power.log";
    // The newest client makes its folder at start and its Power.log only
    // when a game begins: until then there is no new log. A root Power.log
    // beside it is an older client's, long over.
    if (!metadata_readable(dated)) {
      out.awaited = dated;
      return out;
    }
    out.file = dated;
  }

  const fs::path root = logs / "Power.log";
  if (!metadata_readable(root)) return out;
  if (!out.file) {
    out.file = root;
    return out;
  }
  // If the root log's time cannot be read, the dated log stays; if the dated log's time cannot be
  // read, the root log is taken.
  const auto root_time = fs::last_write_time(root, ec);
  if (ec) return out;
  const auto cand_time = fs::last_write_time(*out.file, ec);
  // Ties go to the dated folder.
  if (ec || cand_time < root_time) out.file = root;
  return out;
}

std::optional<fs::path> latest_power_log(const fs::path& install_dir) { return look_up_power_log(install_dir).file; }

// --- JSON -------------------------------------------------------------------

void write_json(JsonWriter& w, const LogConfigStatus& s) {
  w.begin_object().field("ok", s.ok).field("exists", s.exists).field("file", s.file).end_object();
}

void write_json(JsonWriter& w, const LogFolder& f) {
  w.begin_object().field("path", f.path).field("size", f.size).field("mtime", f.mtime).end_object();
}

// An empty list gives an empty array, not null.
std::string log_folders_json(const std::vector<LogFolder>& folders) {
  JsonWriter w;
  w.begin_array();
  for (const auto& f : folders) write_json(w, f);
  w.end_array();
  return w.take();
}

}  // namespace cv
