// Every reader of a file on disk, given a FIFO (or a link to one), a link to
// /dev/zero, a socket, a folder, a far too large file or one that grows past
// its cap while it is read, where it expects its regular file: each refuses
// at once with a reason, and none waits for a writer or reads without end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/fs_util.h"
#include "generic/layouts.h"
#include "hearthstone/hs_locator.h"
#include "hearthstone/log_scan.h"
#include "settings/settings_store.h"
#include "special_files.h"
#include "speech/wav.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace cv {
namespace {

using test::Special;

// The words the refusal carries, so the user's log says what was wrong.
std::string reason_for(Special kind) { return kind == Special::Oversize ? "大得不正常" : "不是普通文件"; }

std::string expect_reason(const std::string& text, Special kind) {
  if (text.find(reason_for(kind)) != std::string::npos) return "";
  return "the reason is not given: \"" + text + "\"";
}

// What stands at p, so a reader that replaced or removed it is caught.
std::string kind_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  return std::to_string(st.st_mode & S_IFMT) + "/" + (S_ISREG(st.st_mode) ? std::to_string(st.st_size) : "");
}

struct Reader {
  const char* name;
  fs::path file;            // relative to the case's folder
  uint64_t cap;  // the reader's size cap; 0: none (it reads in ranges)
  // Runs the reader over the special file in dir; empty when it refused well.
  std::function<std::string(const fs::path& dir, Special kind)> run;
};

std::vector<Reader> readers() {
  const fs::path log_config = fs::path("Local") / "Blizzard" / "Hearthstone" / "log.config";
  const fs::path power_log = fs::path("Hearthstone") / "Logs" / "Power.log";
  return {
      {"settings.json", "settings.json", kSettingsFileMaxBytes,
       [](const fs::path& dir, Special kind) -> std::string {
         std::vector<std::string> logs;
         auto s = SettingsStore::load(dir / "settings.json", nullptr, [&](std::string l) { logs.push_back(l); });
         SettingsData defaults;
         defaults.neuralDefaultApplied = true;
         if (!(s.data == defaults)) return "not the defaults";
         if (logs.size() != 1) return std::to_string(logs.size()) + " log lines";
         return expect_reason(logs[0], kind);
       }},
      {"log.config status", log_config, kLogConfigMaxBytes,
       [=](const fs::path& dir, Special) -> std::string {
         const LogConfigStatus st = read_log_config_status(dir / log_config);
         return st.exists || st.ok ? "counted as read" : "";
       }},
      {"log.config enable", log_config, kLogConfigMaxBytes,
       [=](const fs::path& dir, Special kind) -> std::string {
         auto r = enable_power_log(dir / log_config);
         if (r.ok()) return "rewritten";
         return expect_reason(r.error(), kind);
       }},
      {"layouts.json", "layouts.json", kLayoutsFileMaxBytes,
       [](const fs::path& dir, Special) -> std::string {
         LayoutCache c = load_json_object_file(dir / "layouts.json");
         return c.entries().empty() ? "" : "entries read";
       }},
      {"product.db", fs::path("pd") / "Battle.net" / "Agent" / "product.db", kAgentDbMaxBytes,
       [](const fs::path& dir, Special) -> std::string {
         return find_install_from_agent_db(dir / "pd", dir / "dosdevices") ? "an install found" : "";
       }},
      {"speech cache file", "cache.wav", kSpeechFileMaxBytes,
       [](const fs::path& dir, Special kind) -> std::string {
         auto r = wav_data_url(dir / "cache.wav");
         if (r.ok()) return "read as speech";
         return expect_reason(r.error(), kind);
       }},
      {"Power.log range", power_log, 0,
       [=](const fs::path& dir, Special kind) -> std::string {
         auto r = read_file_range(dir / power_log, 0, 1u << 20);
         if (r.ok()) return "read " + std::to_string(r->size()) + " bytes";
         return expect_reason(r.error(), kind);
       }},
      {"Power.log replay", power_log, 0,
       [=](const fs::path& dir, Special kind) -> std::string {
         auto r = LogText::read(dir / power_log, 0, 64u << 20);
         if (r.ok()) return "read";
         return expect_reason(r.error(), kind);
       }},
      {"Power.log follow", power_log, 0,
       [](const fs::path& dir, Special kind) -> std::string {
         LogFollower f;
         std::string error;
         for (int64_t now : {0, 5000}) {
           for (const FollowEvent& e : follow_log(f, dir / "Hearthstone", now)) {
             if (std::holds_alternative<follow::Lines>(e)) return "lines read";
             if (const auto* err = std::get_if<follow::Error>(&e)) error = err->text;
           }
         }
         return expect_reason(error, kind);
       }},
      {"model archive digest", "model.tar.bz2", 0,
       [](const fs::path& dir, Special kind) -> std::string {
         auto r = sha256_file_hex(dir / "model.tar.bz2");
         if (r.ok()) return "hashed";
         return expect_reason(r.error(), kind);
       }},
  };
}

TEST(SpecialFiles, EveryReaderRefusesAtOnceAndLeavesTheFileAlone) {
  for (const Reader& r : readers()) {
    for (const auto& special : test::special_files()) {
      if (test::needs_cap(special.kind) && r.cap == 0) continue;
      SCOPED_TRACE(std::string(r.name) + " as " + special.name);
      TempDir dir;
      const fs::path p = dir.path() / r.file;
      const auto placed = test::place_special(p, special.kind, r.cap);
      ASSERT_EQ(placed.error, "");
      if (special.kind == Special::Growing) {
        // It may be read to its end before it grows, then it is a file like
        // any other: what counts is that no reader goes on past the cap.
        EXPECT_EQ(test::run_guarded([&] { return r.run(dir.path(), special.kind), std::string(); }), "");
        continue;
      }
      const std::string before = kind_at(p);
      EXPECT_EQ(test::run_guarded([&] { return r.run(dir.path(), special.kind); }), "");
      EXPECT_EQ(kind_at(p), before);
    }
  }
}

}  // namespace
}  // namespace cv
