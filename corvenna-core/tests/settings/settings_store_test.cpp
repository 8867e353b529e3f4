/*
 * Runs SettingsStore against real files in a temporary folder. Loading reads settings.json,
 * migrates it, or sets a corrupt one aside as settings.json.bad; update, change and the set_
 * methods alter `data`, save it, and put memory back if the save fails. Secrets are sealed by the
 * protector or, where it refuses, held in the store's volatile fields, and view() shows the page
 * flags in their place. Loading a second store over the same fixture stands for a restart. Cases
 * that depend on file permissions are skipped for root, whom permissions do not stop.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <vector>

#include "secrets_test_util.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace cv {
namespace {

// What a start without usable settings yields: the defaults with the voice migration marked as
// done. Plain defaults would not compare equal, because loading sets that flag.
SettingsData migrated_defaults() {
  SettingsData d;
  d.neuralDefaultApplied = true;
  return d;
}

// A store over a temp folder, with a protector whose key lives in memory.
struct StoreFixture {
  // Must be declared before `file` and `bad`, whose initialisers call dir.path(); members are
  // initialised in declaration order.
  TempDir dir;
  fs::path file = dir.path() / "settings.json";
  fs::path bad = dir.path() / "settings.json.bad";
  // Shared by the stores this fixture loads, so a later load opens what an earlier one sealed. A
  // second fixture has a key of its own and so plays another user.
  std::shared_ptr<MemoryKeySource> keys = std::make_shared<MemoryKeySource>();
  std::vector<std::string> logs;

  // Acts as one program start. The log callback captures the fixture, so the fixture must outlive
  // the store. Without protection, secrets are refused and stay in memory.
  SettingsStore load(bool protection = true) {
    std::unique_ptr<SecretProtector> p;
    if (protection)
      p = std::make_unique<AesGcmProtector>(keys->handle());
    else
      p = std::make_unique<NoSecretProtector>();
    return SettingsStore::load(file, std::move(p), [this](std::string l) { logs.push_back(std::move(l)); });
  }
};

TEST(SettingsStoreLoad, MissingOrEmptyFileGivesDefaultsWrittenExactly) {
  // Null stands for no file at all. The cast gives the list one element type, which the braces
  // need to deduce.
  for (const char* content : {static_cast<const char*>(nullptr), "", " \n\t"}) {
    SCOPED_TRACE(content ? "empty" : "missing");
    StoreFixture f;
    if (content) f.dir.write("settings.json", content);
    auto s = f.load();
    EXPECT_EQ(s.data, migrated_defaults());
    EXPECT_EQ(slurp(f.file), migrated_defaults().to_pretty_json());
    // A blank file counts as missing, not as corrupt, so no copy is set aside and nothing is
    // logged.
    EXPECT_FALSE(fs::exists(f.bad));
    EXPECT_TRUE(f.logs.empty());
  }
}

TEST(SettingsStoreLoad, CurrentFileIsReadAndLeftUntouched) {
  StoreFixture f;
  // The flag must be set here: without it the migration would replace the empty voice below and
  // rewrite the file.
  SettingsData d = migrated_defaults();
  d.voice = "";
  d.hsPath = "D:\\Games\\Hearthstone";
  d.overlay.x = -120;
  d.llm.mode = LlmMode::Direct;
  d.server.registrationCode = "邀请码";
  const std::string text = d.to_pretty_json();
  f.dir.write("settings.json", text);
  // The time stamp shows that loading did not write, which equal text alone could not prove. The
  // save afterwards shows that reading and writing give back the same bytes.
  const auto stamp = fs::last_write_time(f.file);
  {
    auto s = f.load();
    EXPECT_EQ(s.data, d);
    EXPECT_EQ(fs::last_write_time(f.file), stamp);
    ASSERT_TRUE(s.save().ok());
  }
  EXPECT_EQ(slurp(f.file), text);
}

TEST(SettingsStoreLoad, LaterDuplicateKeyWins) {
  StoreFixture f;
  f.dir.write("settings.json", R"({"rate": 2, "rate": 3.5, "neuralDefaultApplied": true})");
  EXPECT_EQ(f.load().data.rate, 3.5);
}

TEST(SettingsStoreLoad, Migrations) {
  struct Case {
    const char* file;
    const char* voice;
    const char* vision;
    // Whether loading changed the record and therefore saved it.
    bool rewritten;
  };
  // While neuralDefaultApplied is unset, a voice that is absent, empty or exactly "Microsoft
  // Huihui" becomes "neural:2"; another voice stays, but the file is still rewritten to record the
  // flag. Once the flag is set, those same values are the user's choice and are kept. The vision
  // model "qwen-vl-max-latest" is replaced even with the flag set, and the "-2" case shows that
  // the whole name must match.
  const Case cases[] = {
      {R"({"llm": {"model": "m"}})", "neural:2", "qwen3-vl-plus", true},
      {R"({"voice": "Microsoft Huihui"})", "neural:2", "qwen3-vl-plus", true},
      {R"({"voice": ""})", "neural:2", "qwen3-vl-plus", true},
      {R"({"voice": "Microsoft Huihui Desktop"})", "Microsoft Huihui Desktop", "qwen3-vl-plus", true},
      {R"({"voice": "Microsoft Huihui", "neuralDefaultApplied": true})", "Microsoft Huihui", "qwen3-vl-plus", false},
      {R"({"voice": "", "neuralDefaultApplied": true})", "", "qwen3-vl-plus", false},
      {R"({"neuralDefaultApplied": true, "llm": {"visionModel": "qwen-vl-max-latest"}})", "neural:2",
       "qwen3-vl-plus", true},
      {R"({"neuralDefaultApplied": true, "llm": {"visionModel": "qwen-vl-max-latest-2"}})", "neural:2",
       "qwen-vl-max-latest-2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    StoreFixture f;
    f.dir.write("settings.json", c.file);
    auto s = f.load();
    EXPECT_EQ(s.data.voice, c.voice);
    EXPECT_EQ(s.data.llm.visionModel, c.vision);
    EXPECT_TRUE(s.data.neuralDefaultApplied);
    // A file that needed no migration keeps its bytes, even though it leaves out most members.
    EXPECT_EQ(slurp(f.file), c.rewritten ? s.data.to_pretty_json() : std::string(c.file));
  }
  // Only the member that was given differs from the defaults.
  StoreFixture f;
  f.dir.write("settings.json", R"({"llm": {"model": "m"}})");
  SettingsData want = migrated_defaults();
  want.llm.model = "m";
  EXPECT_EQ(f.load().data, want);
}

TEST(SettingsStoreLoad, CorruptFileIsKeptAsBadCopy) {
  // Broken syntax, a wrong type, text after the object, a top level that is no object, and a
  // fraction where an integer belongs all count as corrupt.
  const std::string cases[] = {"{not json", R"({"rate": "fast"})", R"({"muted": true} trailing)", "[1,2]",
                               "\xef\xbb\xbf{\"overlay\": {\"x\": 1.5}}",
                               // nested past what a value tree may hold
                               "{\"overlay\": " + std::string(100000, '[') + std::string(100000, ']') + "}"};
  for (const std::string& content : cases) {
    SCOPED_TRACE(content);
    StoreFixture f;
    // An earlier bad copy gives way to the newest corrupt file.
    f.dir.write("settings.json.bad", "older copy");
    f.dir.write("settings.json", content);
    auto s = f.load();
    EXPECT_EQ(s.data, migrated_defaults());
    EXPECT_EQ(slurp(f.bad), content);
    EXPECT_EQ(slurp(f.file), migrated_defaults().to_pretty_json());
  }
}

TEST(SettingsStoreLoad, CorruptFileThatCannotBeCopiedIsNotOverwritten) {
  StoreFixture f;
  const std::string original = R"({"rate": "fast", "hsPath": "mine"})";
  f.dir.write("settings.json", original);
  // A folder with something in it cannot be replaced by a file, so making the copy fails.
  fs::create_directories(f.bad / "blocker");  // a folder where the copy should go
  {
    auto s = f.load();
    EXPECT_EQ(s.data, migrated_defaults());
    EXPECT_EQ(slurp(f.file), original);
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_NE(f.logs[0].find("settings.json.bad"), std::string::npos);

    // While the corrupt original has no copy, a save would destroy its last trace. The update is
    // therefore refused and `muted` goes back to false.
    auto r = s.update(Json::parse(R"({"muted": true})"));
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match at the very start alone, so this tests for a prefix.
    EXPECT_EQ(r.error().rfind("保存设置失败：", 0), 0u) << r.error();
    EXPECT_FALSE(s.data.muted);
    EXPECT_EQ(slurp(f.file), original);

    // Once the copy can be made, the next save goes through and nothing is lost.
    fs::remove_all(f.bad);
    ASSERT_TRUE(s.update(Json::parse(R"({"muted": true})")).ok());
    // The save that succeeds first makes the copy that was impossible at load time.
    EXPECT_EQ(slurp(f.bad), original);
    EXPECT_TRUE(SettingsData::from_json(Json::parse(slurp(f.file)))->muted);
  }
}

TEST(SettingsStoreLoad, UnreadableFileRunsOnDefaultsWithoutWriting) {
  StoreFixture f;
  // A folder in the file's place cannot be read even by root, and it must not be mistaken for a
  // missing file, which would be written anew.
  fs::create_directories(f.file);  // exists but cannot be read as a file
  auto s = f.load();
  EXPECT_EQ(s.data, migrated_defaults());
  EXPECT_TRUE(fs::is_directory(f.file));
  ASSERT_EQ(f.logs.size(), 1u);
  // Saving is refused while the old contents are unknown, since they might be good settings.
  EXPECT_FALSE(s.update(Json::parse(R"({"muted": true})")).ok());
  EXPECT_TRUE(fs::is_directory(f.file));
}

TEST(SettingsStoreLoad, WithoutPathNothingIsWritten) {
  // No path means settings kept in memory: saving succeeds without doing anything. A null
  // protector behaves as one that is not available.
  auto s = SettingsStore::load(std::nullopt, nullptr);
  EXPECT_EQ(s.data, migrated_defaults());
  EXPECT_TRUE(s.save().ok());
  auto r = s.update(Json::parse(R"({"volume": 0.5})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["volume"], 0.5);
  EXPECT_FALSE(s.protector().available());
}

TEST(SettingsStoreUpdate, PatchIsMergedSavedAndVisible) {
  StoreFixture f;
  auto s = f.load();
  // `hasKey` is a flag that view() adds and the page may send back, and `unknown` is no setting at
  // all. Neither may reach the record or the file.
  const Json patch = Json::parse(R"({"verbosity": "quiet", "overlay": {"x": 40, "y": -8},
                                     "llm": {"model": "qwen-max", "hasKey": true}, "unknown": 1})");
  auto r = s.update(patch);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)["verbosity"], "quiet");
  EXPECT_EQ((*r)["overlay"]["x"], 40);
  EXPECT_EQ((*r)["llm"]["model"], "qwen-max");
  // `provider` was not in the patch and keeps its value: nested objects are merged member by
  // member, not replaced.
  EXPECT_EQ((*r)["llm"]["provider"], "dashscope");
  EXPECT_FALSE((*r)["llm"]["hasKey"].get<bool>());  // the page's flag is not taken back
  EXPECT_FALSE(r->contains("unknown"));
  EXPECT_EQ(patch["llm"].size(), 2u);  // the caller's patch is untouched

  const std::string text = slurp(f.file);
  EXPECT_EQ(text, s.data.to_pretty_json());
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("hasKey"), std::string::npos);
  // A fresh start over the same file yields the same record.
  EXPECT_EQ(f.load().data, s.data);

  // Null is taken only where a field is optional.
  ASSERT_TRUE(s.update(Json::parse(R"({"overlay": {"x": null}})")).ok());
  EXPECT_FALSE(s.data.overlay.x.has_value());
  EXPECT_EQ(s.data.overlay.y, -8);
}

// Addresses typed with a Chinese input method keep their meaning: the
// full-width colon, slash and stop are the ASCII ones.
TEST(SettingsStoreUpdate, FullWidthPunctuationOfAnAddressIsTakenAsItsAscii) {
  StoreFixture f;
  auto s = f.load();
  // The second address also has an ideographic space in front and a blank behind, both trimmed.
  // The third shows that other non-ASCII characters in host and path stay as typed.
  const struct {
    std::string typed, kept;
  } cases[] = {
      {"http：//127.0.0.1：18432", "http://127.0.0.1:18432"},
      {"\u3000https：／／api。example．com／v1 ", "https://api.example.com/v1"},
      {"http://服务器.example:8080/路径", "http://服务器.example:8080/路径"},
  };
  for (const auto& c : cases) {
    // The same text goes in as server address and as model address, since both follow this rule.
    auto r = s.update(Json{{"server", {{"url", c.typed}}}, {"llm", {{"baseURL", c.typed}}}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["server"]["url"], c.kept) << c.typed;
    EXPECT_EQ(s.data.llm.baseURL, c.kept) << c.typed;
  }
}

TEST(SettingsStoreUpdate, PatchThatDoesNotFitChangesNothing) {
  StoreFixture f;
  // Without protection the key is held outside `data`, so the checks below also cover that a
  // refused patch leaves the volatile key alone.
  auto s = f.load(false);
  ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"apiKey": "sk-old"}})")).ok());
  const SettingsData before = s.data;
  const std::string file_before = slurp(f.file);
  // The first and last patches pair a misfit with a value that would fit. The good half must not
  // be taken either, so the whole patch has to be checked before anything is applied.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"rate": "x", "llm": {"apiKey": "sk-new"}})", "设置格式不对：invalid type: string \"x\", expected f64"},
      {R"({"muted": null})", "设置格式不对：invalid type: null, expected a boolean"},
      {R"({"verbosity": "loud"})",
       "设置格式不对：unknown variant `loud`, expected one of `detailed`, `standard`, `quiet`"},
      {R"({"server": {"url": "https://other"}, "overlay": {"x": 1.5}})",
       "设置格式不对：invalid type: floating point `1.5`, expected i32"},
  };
  for (auto [patch, want] : cases) {
    SCOPED_TRACE(patch);
    auto r = s.update(Json::parse(patch));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
    EXPECT_EQ(s.data, before);
    EXPECT_EQ(s.api_key(), "sk-old");
    EXPECT_EQ(slurp(f.file), file_before);
  }
}

// Whatever writes it, a record too big to read back is never saved: the
// next start would set the file aside with every setting in it.
TEST(SettingsStoreWrite, ARecordPastTheReadingCapIsRefusedAndTheFileStillLoads) {
  StoreFixture f;
  auto s = f.load(false);
  ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"model": "qwen-max"}})")).ok());
  const SettingsData before = s.data;
  const std::string file_before = slurp(f.file);
  // 2 << 20 is 2097152 bytes, twice the cap of 1048576 named in the message, so the record is too
  // long whichever field holds the text.
  const std::string huge(2 << 20, 'm');
  // Three routes into the same save: a merged patch, a setter, and a direct edit inside change().
  // The empty error text does not matter, as ok() is all that is looked at.
  const std::pair<const char*, std::function<Status()>> writers[] = {
      {"patch", [&] { return s.update(Json{{"llm", {{"model", huge}}}}).ok() ? Status::success() : Status::err(""); }},
      {"pack key", [&] { return s.set_pack_key(huge, "k"); }},
      {"change", [&] { return s.change([&] { s.data.hsPath = huge; }); }},
  };
  for (const auto& [what, write] : writers) {
    SCOPED_TRACE(what);
    f.logs.clear();
    EXPECT_FALSE(write().ok());
    ASSERT_FALSE(f.logs.empty());
    EXPECT_TRUE(f.logs.back().starts_with("保存设置失败：设置有 ")) << f.logs.back();
    EXPECT_NE(f.logs.back().find("超过能读回的上限 1048576 字节"), std::string::npos) << f.logs.back();
    // The oversized value is taken out of memory as well, or the next small change would fail for
    // the same reason.
    EXPECT_EQ(s.data, before);
    EXPECT_EQ(slurp(f.file), file_before);
  }
  auto r = s.update(Json{{"llm", {{"model", huge}}}});
  ASSERT_FALSE(r.ok());
  // The caller gets the same text that was logged.
  EXPECT_EQ(r.error(), f.logs.back());

  // The file reads at the next start and later changes still save.
  f.logs.clear();
  auto again = f.load(false);
  EXPECT_EQ(again.data.llm.model, "qwen-max");
  // An empty notice means that the start found nothing to complain about.
  EXPECT_TRUE(again.load_notice().empty());
  EXPECT_TRUE(again.update(Json::parse(R"({"muted": true})")).ok());
  EXPECT_TRUE(f.logs.empty());
}

TEST(SettingsStoreUpdate, FailedSaveIsReportedAndUndone) {
  StoreFixture f;
  auto s = f.load();
  fs::remove(f.file);
  fs::remove(f.dir.path());
  // The temporary stream closes at the end of the statement, so a plain file stands at the
  // folder's path before the update runs and no path below it can be opened.
  std::ofstream(f.dir.path()) << "a file where the folder was";  // saving can no longer work

  auto r = s.update(Json::parse(R"({"muted": true, "llm": {"apiKey": "sk-1"}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("保存设置失败：", 0), 0u) << r.error();
  EXPECT_FALSE(s.data.muted);
  // The new key was taken up together with `muted`, so both must be undone by the one failed save.
  EXPECT_EQ(s.api_key(), "");
  ASSERT_FALSE(f.logs.empty());
  EXPECT_EQ(f.logs.back().rfind("保存设置失败：", 0), 0u);
  fs::remove(f.dir.path());
}

// Saving fails while settings.json stays: a folder holds the temporary
// file's place, which even root cannot write over.
fs::path block_saves(const fs::path& file) {
  const fs::path tmp = file.string() + "." + std::to_string(::getpid()) + ".tmp";
  fs::create_directories(tmp / "x");
  return tmp;
}

// Gives update() the same return type as the setters, so that one table can hold them; the
// returned view is dropped.
Status as_status(const Result<Json>& r) { return r.ok() ? Status::success() : Status::err(r.error()); }

TEST(SettingsStoreWrite, FailedSaveKeepsMemoryViewAndFileAsTheyWere) {
  struct Writer {
    const char* what;
    std::function<Status(SettingsStore&)> write;
  };
  // These writers touch different mixtures of `data` and the volatile fields. The last one edits
  // both inside change(), so undoing it takes more than restoring `data`.
  const Writer writers[] = {
      {"update",
       [](SettingsStore& s) {
         return as_status(s.update(Json::parse(
             R"({"muted": true, "llm": {"apiKey": "sk-new"}, "server": {"url": "https://other.example"}})")));
       }},
      {"set_device", [](SettingsStore& s) { return s.set_device("dev-new", "dtok-new"); }},
      {"set_user", [](SettingsStore& s) { return s.set_user("u-new", "carol", "utok-new"); }},
      {"set_pack_key", [](SettingsStore& s) { return s.set_pack_key("PEM-NEW", "fedcba9876543210"); }},
      {"change",
       [](SettingsStore& s) {
         return s.change([&] {
           s.volatile_user_token.clear();
           s.data.server.userTokenEnc.clear();
           s.data.hsPath = "elsewhere";
         });
       }},
  };
  // Five writers, with and without protection, make ten runs, each over a fixture of its own.
  for (bool protection : {true, false}) {
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(w.what) + (protection ? ", protected" : ", in memory"));
      StoreFixture f;
      auto s = f.load(protection);
      // The address has to be set before the tokens: a new server address forgets the enrolment,
      // so the other order would leave no old values to fall back on.
      ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"apiKey": "sk-old"}, "server": {"url": "https://own.example"}})")));
      ASSERT_TRUE(s.set_device("dev-old", "dtok-old").ok());
      ASSERT_TRUE(s.set_user("u-old", "bob", "utok-old").ok());
      ASSERT_TRUE(s.set_pack_key("PEM-OLD", "0123456789abcdef").ok());
      // Record, view and file are captured apart, because a rollback could restore one and miss
      // another. The token checks below add the values held in memory.
      const SettingsData data = s.data;
      const Json view = s.view();
      const std::string file = slurp(f.file);

      const fs::path blocker = block_saves(f.file);
      const Status r = w.write(s);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind("保存设置失败：", 0), 0u) << r.error();
      EXPECT_EQ(s.data, data);
      EXPECT_EQ(s.view(), view);
      EXPECT_EQ(s.api_key(), "sk-old");
      EXPECT_EQ(s.device_token(), "dtok-old");
      EXPECT_EQ(s.user_token(), "utok-old");
      EXPECT_EQ(slurp(f.file), file);

      // Once saving works again the same write goes through, file and all.
      fs::remove_all(blocker);
      // The failed attempt must leave nothing behind that blocks the next one.
      ASSERT_TRUE(w.write(s).ok());
      // Guards against a write that reports success without changing anything.
      EXPECT_NE(s.data, data);
      EXPECT_EQ(slurp(f.file), s.data.to_pretty_json());
    }
  }
}

TEST(SettingsStoreWrite, ReadOnlyFolderRefusesTheSave) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  StoreFixture f;
  auto s = f.load(false);
  ASSERT_TRUE(s.set_user("u-old", "bob", "utok-old").ok());
  const SettingsData data = s.data;
  // Read and enter, but not write: the old file stays readable, while the temporary file cannot be
  // created.
  fs::permissions(f.dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const Status r = s.set_user("u-new", "carol", "utok-new");
  // Restored before the assertions, since a failing ASSERT leaves the test at once and the folder
  // could not be emptied any more.
  fs::permissions(f.dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("保存设置失败：", 0), 0u) << r.error();
  EXPECT_EQ(s.data, data);
  EXPECT_EQ(s.user_token(), "utok-old");
}

TEST(SettingsStoreLoad, UnreadableFileIsReadAgainBeforeTheNextWrite) {
  struct Case {
    const char* what;
    // Two ways to make the file unreadable; the folder also works for root, whom a file mode would
    // not stop.
    bool by_chmod;      // else a folder stands where the file should be
    const char* later;  // the file once it reads; null: the settings below
    bool kept_aside;
  };
  const Case cases[] = {
      {"folder in its place, then the file", false, nullptr, false},
      {"not readable, then readable", true, nullptr, false},
      {"folder in its place, then not settings", false, "{not json", true},
  };
  // Both values differ from the defaults, an empty path and a rate of 1.0, so it shows below
  // whether the file was really read again.
  SettingsData mine = migrated_defaults();
  mine.hsPath = "mine";
  mine.rate = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.by_chmod && ::geteuid() == 0) {
      std::cout << "skipped \"" << c.what << "\": root reads any file\n";
      continue;
    }
    StoreFixture f;
    const std::string later = c.later ? c.later : mine.to_pretty_json();
    if (c.by_chmod) {
      f.dir.write("settings.json", later);
      fs::permissions(f.file, fs::perms::none);
    } else {
      fs::create_directories(f.file);
    }
    auto s = f.load();
    EXPECT_EQ(s.data, migrated_defaults());
    // Still unreadable: nothing is written over it.
    EXPECT_FALSE(s.update(Json::parse(R"({"muted": true})")).ok());
    EXPECT_FALSE(s.data.muted);

    if (c.by_chmod) {
      fs::permissions(f.file, fs::perms::owner_read | fs::perms::owner_write);
    } else {
      fs::remove_all(f.file);
      f.dir.write("settings.json", later);
    }
    // The update first reads the file again and then merges the patch into what it finds. With
    // good settings, hsPath "mine" and rate 2 survive next to the new `muted`; merging into the
    // defaults held since the start would have wiped them.
    auto r = s.update(Json::parse(R"({"muted": true})"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(s.data.muted);
    EXPECT_EQ(s.data.hsPath, c.kept_aside ? "" : "mine");
    EXPECT_EQ((*r)["rate"], c.kept_aside ? 1.0 : 2.0);
    EXPECT_EQ(slurp(f.file), s.data.to_pretty_json());
    // If the file turns out to be corrupt on this second reading, it goes the same way as at a
    // start: copied aside, then replaced by the defaults plus the patch.
    EXPECT_EQ(fs::exists(f.bad), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(slurp(f.bad), later);
    }
  }
}

TEST(SettingsStoreUpdate, ApiKeyIsProtectedOrHeldInMemory) {
  for (bool protection : {true, false}) {
    SCOPED_TRACE(protection ? "protected" : "refused");
    StoreFixture f;
    auto s = f.load(protection);
    // Told before any save, and again after a restart, whether a key would last.
    EXPECT_EQ(s.view()["llm"]["keyStorable"], protection);
    auto r = s.update(Json::parse(R"({"llm": {"apiKey": "sk-plain-123"}})"));
    ASSERT_TRUE(r.ok());
    // A refused key leaves apiKeyEnc empty instead of falling back to plain text, and keyVolatile
    // tells the page that it will not last.
    EXPECT_EQ(s.data.llm.apiKeyEnc.rfind("dpapi:", 0) == 0, protection);
    EXPECT_EQ(s.data.llm.apiKeyEnc.empty(), !protection);
    EXPECT_TRUE((*r)["llm"]["hasKey"].get<bool>());
    EXPECT_EQ((*r)["llm"]["keyVolatile"].get<bool>(), !protection);
    EXPECT_FALSE((*r)["llm"].contains("apiKey"));
    EXPECT_EQ(s.api_key(), "sk-plain-123");
    // Holds in both runs: sealed or refused, the plain key does not reach the disk.
    EXPECT_EQ(slurp(f.file).find("sk-plain-123"), std::string::npos);
    // After a restart only the protected key is still there.
    EXPECT_EQ(f.load(protection).api_key(), protection ? "sk-plain-123" : "");
    EXPECT_EQ(f.load(protection).view()["llm"]["keyStorable"], protection);

    // Whatever is not a non-empty string clears the key, a number or an object included.
    for (const char* clear : {R"("")", "null", "42", "{}"}) {
      SCOPED_TRACE(clear);
      // Sets a key again before each round, so that every clearing value has something to clear.
      ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"apiKey": "sk-again"}})")).ok());
      auto c = s.update(Json::parse(std::string(R"({"llm": {"apiKey": )") + clear + "}}"));
      ASSERT_TRUE(c.ok());
      EXPECT_FALSE((*c)["llm"]["hasKey"].get<bool>());
      EXPECT_FALSE((*c)["llm"]["keyVolatile"].get<bool>());
      EXPECT_EQ(s.api_key(), "");
    }
  }
}

// Saved while the keyring answered, read where none does (or another user's
// form): still a key and a login, but not ones that can be used or called
// saved, nor taken for none at all.
TEST(SettingsStoreView, AStoredKeyThatDoesNotOpenIsUnreadableNotMissing) {
  StoreFixture f;
  {
    auto s = f.load(true);
    ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"mode": "direct", "baseURL": "https://x/v1", "model": "m", "apiKey": "sk-1"}})")).ok());
    ASSERT_TRUE(s.set_user("u-1", "alice", "user-token").ok());
    EXPECT_EQ(s.view()["llm"]["keyUnreadable"], false);
    EXPECT_EQ(s.view()["server"]["loginUnreadable"], false);
    EXPECT_FALSE(s.llm_config().key_unreadable);
    EXPECT_FALSE(s.runtime_flags().llm_key_unreadable);
  }
  // The same file, now with a protector that opens nothing.
  auto locked = f.load(false);
  // `hasKey` asks whether a form is stored, while `loggedIn` asks for a token that opens. That is
  // why one stays true and the other turns false, and why separate unreadable flags are needed.
  EXPECT_EQ(locked.view()["llm"]["hasKey"], true);
  EXPECT_EQ(locked.view()["llm"]["keyUnreadable"], true);
  EXPECT_EQ(locked.view()["server"]["loggedIn"], false);
  EXPECT_EQ(locked.view()["server"]["loginUnreadable"], true) << "the account page would show an empty form";
  EXPECT_EQ(locked.view()["server"]["username"], "alice");
  const LlmConfig c = locked.llm_config();
  EXPECT_FALSE(c.ready);
  EXPECT_TRUE(c.key_unreadable);
  EXPECT_TRUE(locked.runtime_flags().llm_key_unreadable) << "the card would say no model is set up";
  // Logging in again for this run is a login, held in memory.
  ASSERT_TRUE(locked.set_user("u-1", "alice", "fresh-token").ok());
  // The fresh token counts although its sealed form could not be stored.
  EXPECT_EQ(locked.view()["server"]["loginUnreadable"], false);
  EXPECT_EQ(locked.view()["server"]["loggedIn"], true);
  // A key given again for this run is readable, though kept only in memory.
  auto again = locked.update(Json::parse(R"({"llm": {"apiKey": "sk-2"}})"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["llm"]["keyUnreadable"], false);
  // Base URL and model came from the file, so the key was all that was lacking.
  EXPECT_TRUE(locked.llm_config().ready);
}

TEST(SettingsStoreUpdate, NewServerAddressForgetsEnrolment) {
  StoreFixture f;
  auto s = f.load(false);
  // Set directly in the record; unlike the enrolment fields, it has to survive the move below.
  s.data.server.registrationCode = "code";
  EXPECT_TRUE(s.set_device("dev-1", "device-token").ok());
  EXPECT_TRUE(s.set_user("u-1", "alice", "user-token").ok());
  EXPECT_TRUE(s.set_pack_key("PEM", "0123456789abcdef").ok());
  ASSERT_EQ(s.device_token(), "device-token");

  // The stored address with blanks around it: stored trimmed, nothing else changes.
  auto same = s.update(Json::parse(R"({"server": {"url": "  http://127.0.0.1:8080 \t"}})"));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(s.data.server.url, "http://127.0.0.1:8080");
  EXPECT_EQ(s.data.server.deviceId, "dev-1");
  EXPECT_TRUE(s.is_logged_in());

  // The deviceId sent along does not survive: a change of address clears the enrolment even if the
  // same patch supplies a value for it.
  auto moved = s.update(Json::parse(R"({"server": {"url": " https://cv.example.com ", "deviceId": "keep?"}})"));
  ASSERT_TRUE(moved.ok());
  const ServerSettings& sv = s.data.server;
  EXPECT_EQ(sv.url, "https://cv.example.com");
  EXPECT_EQ(sv.registrationCode, "code");
  for (const std::string* field : {&sv.deviceId, &sv.tokenEnc, &sv.keyPem, &sv.keyId, &sv.userId, &sv.username,
                                   &sv.userTokenEnc})
    EXPECT_EQ(*field, "");
  // This store has no protection, so the tokens live here and not in the sealed fields. Clearing
  // `data` alone would leave device_token() and user_token() returning them for the new server.
  EXPECT_EQ(s.volatile_device_token, "");
  EXPECT_EQ(s.volatile_user_token, "");
  EXPECT_FALSE((*moved)["server"]["loggedIn"].get<bool>());
  EXPECT_FALSE((*moved)["server"]["registered"].get<bool>());

  // A non-string address counts as empty.
  ASSERT_TRUE(s.update(Json::parse(R"({"server": {"url": 5}})")).ok());
  EXPECT_EQ(s.data.server.url, "");
}

TEST(SettingsStoreView, HidesSecretsAndAddsFlags) {
  StoreFixture f;
  auto s = f.load();
  // Lists the member names in the order of iteration, so the comparisons below check order as well
  // as presence.
  const auto keys_of = [](const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  auto check = [&](bool has_key, bool registered, bool logged_in, bool trusted) {
    const Json v = s.view();
    // At the top level the view has the same members as the stored record; what is added or hidden
    // lies inside `llm` and `server`.
    EXPECT_EQ(keys_of(v), keys_of(s.data.to_json()));
    EXPECT_EQ(keys_of(v["llm"]), (std::vector<std::string>{"baseURL", "hasKey", "keyStorable", "keyUnreadable", "keyVolatile", "mode",
                                                           "model", "name", "provider", "visionModel"}));
    EXPECT_EQ(keys_of(v["server"]), (std::vector<std::string>{"deviceId", "keyId", "loggedIn", "loginUnreadable", "loginVolatile", "registered",
                                                              "registrationCode", "trusted", "url", "userId",
                                                              "username"}));
    EXPECT_EQ(v["llm"]["hasKey"], has_key);
    EXPECT_EQ(v["llm"]["keyVolatile"], false);
    EXPECT_EQ(v["server"]["registered"], registered);
    EXPECT_EQ(v["server"]["loggedIn"], logged_in);
    EXPECT_EQ(v["server"]["trusted"], trusted);
    EXPECT_EQ(v["server"]["loginVolatile"], false) << "the fixture's keyring keeps it";
    EXPECT_EQ(v["server"]["loginUnreadable"], false);
    // Searching the whole dump also catches a secret or a sealed form that turns up somewhere
    // unexpected.
    const std::string text = v.dump();
    for (const char* hidden : {"apiKeyEnc", "tokenEnc", "userTokenEnc", "keyPem", "dpapi:", "PEM-TEXT"})
      EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  };
  check(false, false, false, false);
  ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"apiKey": "sk-1"}})")).ok());
  EXPECT_TRUE(s.set_device("dev", "tok").ok());
  EXPECT_TRUE(s.set_user("uid", "bob", "utok").ok());
  EXPECT_TRUE(s.set_pack_key("PEM-TEXT", "abcdef0123456789").ok());
  // `trusted` turns true with the pack key set just before, though the key text itself stays
  // hidden.
  check(true, true, true, true);
  EXPECT_EQ(s.view()["server"]["username"], "bob");
  // The file holds only protected forms.
  const std::string file = slurp(f.file);
  // The quotes are part of the search: a bare tok would also be found in the member name tokenEnc.
  for (const char* plain : {"\"sk-1\"", "\"tok\"", "\"utok\""}) EXPECT_EQ(file.find(plain), std::string::npos);

  EXPECT_TRUE(s.set_user("", "", "").ok());  // an empty token is no login
  check(true, true, false, true);
}

TEST(SettingsStoreSecrets, TamperedOrForeignFormsReadAsAbsent) {
  StoreFixture f;
  {
    auto s = f.load();
    ASSERT_TRUE(s.update(Json::parse(R"({"llm": {"mode": "direct", "apiKey": "sk-1"}})")).ok());
    EXPECT_TRUE(s.set_user("u", "n", "utok").ok());
  }
  std::string text = slurp(f.file);
  // The text searched for is 20 characters long, so `at` is the first Base64 character of the
  // sealed key.
  const size_t at = text.find("\"apiKeyEnc\": \"dpapi:") + 20;
  // Puts in a different letter that is still valid Base64. The fourth character holds the low bits
  // of the blob's third byte, which lies in the nonce, so decoding works and the seal does not
  // open.
  text[at + 3] = text[at + 3] == 'A' ? 'B' : 'A';
  f.dir.write("settings.json", text);

  auto s = f.load();
  EXPECT_EQ(s.api_key(), "");
  // A form is still stored, so the key counts as present, but the configuration is not ready
  // because nothing usable comes out of it.
  EXPECT_TRUE(s.view()["llm"]["hasKey"].get<bool>());
  EXPECT_FALSE(s.llm_config().ready);
  // Sealed forms are opened one by one; a damaged key does not take the login with it.
  EXPECT_EQ(s.user_token(), "utok");

  // Another user's key opens nothing.
  StoreFixture other;
  // The same text under another fixture's key: the token that opened above does not open here.
  other.dir.write("settings.json", text);
  auto o = other.load();
  EXPECT_EQ(o.user_token(), "");
  EXPECT_FALSE(o.view()["server"]["loggedIn"].get<bool>());
}

// Counts unprotect calls through to a real protector.
class CountingProtector : public SecretProtector {
 public:
  // The counter stays with the test, because the store takes ownership of the protector. Sealing
  // is passed on without being counted.
  explicit CountingProtector(std::unique_ptr<SecretProtector> inner, int* count) : inner_(std::move(inner)), n_(count) {}
  bool available() override { return inner_->available(); }
  std::optional<std::string> protect(std::string_view p) override { return inner_->protect(p); }
  std::optional<std::string> unprotect(std::string_view b) override {
    ++*n_;
    return inner_->unprotect(b);
  }

 private:
  std::unique_ptr<SecretProtector> inner_;
  int* n_;
};

TEST(SettingsStoreSecrets, ApiKeyIsUnprotectedOncePerStoredForm) {
  auto keys = std::make_shared<MemoryKeySource>();
  int unprotects = 0;
  auto s = SettingsStore::load(std::nullopt,
                               std::make_unique<CountingProtector>(std::make_unique<AesGcmProtector>(keys->handle()),
                                                                   &unprotects));
  s.data.llm.mode = LlmMode::Direct;
  // Sealed with the store's own protector, so that the store can open it.
  const std::string good = *protect_secret("sk-1", s.protector());
  s.data.llm.apiKeyEnc = good;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.llm_config().api_key, "sk-1");
  EXPECT_EQ(unprotects, 1);
  s.data.llm.apiKeyEnc = "dpapi:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.api_key(), "");
  // A failure is remembered like a success: the form that does not open is tried once, not at each
  // of the three reads.
  EXPECT_EQ(unprotects, 2);
  s.data.llm.apiKeyEnc = good;
  EXPECT_EQ(s.api_key(), "sk-1");
  // Going back to the first form costs a third call, so just the latest form is remembered.
  // Comparing stored forms also means that a direct edit of `data` is noticed.
  EXPECT_EQ(unprotects, 3);
}

TEST(SettingsStoreSecrets, StoredKeyOpensOnceTheKeyringAnswers) {
  auto keys = std::make_shared<MemoryKeySource>();
  std::string sealed;
  {
    // Creates the key in the shared source and seals with it, as an earlier run would have done.
    AesGcmProtector first(keys->handle());
    sealed = *protect_secret("sk-1", first);
  }
  keys->state = SecretKeySource::State::Unreachable;  // this run's keyring does not answer yet
  auto protector = std::make_unique<AesGcmProtector>(keys->handle());
  // The failed fetch at time 0 has to come first: it starts the wait for the retry and keeps later
  // use from loading by itself.
  protector->fetch_key(0);
  auto s = SettingsStore::load(std::nullopt, std::move(protector));
  s.data.llm.mode = LlmMode::Direct;
  s.data.llm.apiKeyEnc = sealed;
  // Taken after that fetch, so a further load by the store would show.
  const int loads = keys->loads;
  EXPECT_EQ(s.api_key(), "");
  EXPECT_FALSE(s.llm_config().ready);
  // Nothing the store does under the caller's lock goes to the keyring.
  EXPECT_TRUE(s.set_user("u", "n", "utok").ok());
  EXPECT_EQ(keys->loads, loads);

  keys->state = SecretKeySource::State::Found;
  // Time 0 plus kRetryMs is the first moment at which the source is asked again.
  s.protector().fetch_key(AesGcmProtector::kRetryMs);
  // The same stored form read as empty a moment ago. An answer given while the protector had no
  // key must therefore not be remembered as a form that does not open.
  EXPECT_EQ(s.api_key(), "sk-1");
  EXPECT_TRUE(s.llm_config().ready);
}

TEST(SettingsStoreSecrets, RefusedTokensLiveInMemory) {
  StoreFixture f;
  auto s = f.load(false);
  EXPECT_TRUE(s.set_device("dev", "dtok").ok());
  EXPECT_TRUE(s.set_user("uid", "bob", "utok").ok());
  // The sealed fields stay empty when the protector refuses, so the file shows no token and none
  // is stored in plain text.
  EXPECT_EQ(s.data.server.tokenEnc, "");
  EXPECT_EQ(s.data.server.userTokenEnc, "");
  EXPECT_EQ(s.device_token(), "dtok");
  EXPECT_EQ(s.user_token(), "utok");
  EXPECT_TRUE(s.view()["server"]["registered"].get<bool>());
  EXPECT_TRUE(s.is_logged_in());
  auto again = f.load(false);
  // The device id is no secret and was saved, while the two tokens ended with the first store.
  EXPECT_EQ(again.data.server.deviceId, "dev");
  EXPECT_EQ(again.device_token(), "");
  EXPECT_FALSE(again.is_logged_in());
}

TEST(SettingsStoreConfig, LlmConfigAndRuntimeFlags) {
  struct Case {
    const char* patch;
    // In the order of the initialisers: provider, base URL, model, vision model, API key, server
    // address, direct, ready.
    LlmConfig want;
    // Kept apart from want.ready, because in direct mode the model can be ready with an unusable
    // server address, as in the "nowhere" case.
    bool server_ok;
  };
  // Through the server, the model fields and the key are blank and readiness follows the server
  // address alone. In direct mode, readiness needs a base URL, a model and a key. An empty vision
  // model falls back to the main one, so "m" is expected twice where visionModel is "".
  const Case cases[] = {
      {R"({})", {"dashscope", "", "", "", "", "http://127.0.0.1:8080", false, true}, true},
      {R"({"server": {"url": "  HTTP://LOCALHOST:8080/api  "}})",
       {"dashscope", "", "", "", "", "HTTP://LOCALHOST:8080/api", false, true}, true},
      {R"({"server": {"url": "HTTPS://cv.example.com"}})",
       {"dashscope", "", "", "", "", "HTTPS://cv.example.com", false, true}, true},
      {R"({"server": {"url": "http://cv.example.com"}})",
       {"dashscope", "", "", "", "", "http://cv.example.com", false, false}, false},
      {R"({"server": {"url": "ftp://127.0.0.1"}})", {"dashscope", "", "", "", "", "ftp://127.0.0.1", false, false},
       false},
      {R"({"llm": {"mode": "direct", "provider": "p", "baseURL": "https://api", "model": "m", "visionModel": "",
                   "apiKey": "k"}})",
       {"p", "https://api", "m", "m", "k", "http://127.0.0.1:8080", true, true}, true},
      {R"({"llm": {"mode": "direct", "baseURL": "https://api", "model": "m", "visionModel": "v", "apiKey": "k"},
           "server": {"url": "nowhere"}})",
       {"dashscope", "https://api", "m", "v", "k", "nowhere", true, true}, false},
      {R"({"llm": {"mode": "direct", "baseURL": "", "model": "m", "apiKey": "k"}})",
       {"dashscope", "", "m", "qwen3-vl-plus", "k", "http://127.0.0.1:8080", true, false}, true},
      {R"({"llm": {"mode": "direct", "model": "", "visionModel": "", "apiKey": "k"}})",
       {"dashscope", std::string(kDefaultProviderBaseUrl), "", "", "k", "http://127.0.0.1:8080", true, false}, true},
      {R"({"llm": {"mode": "direct"}})",
       {"dashscope", std::string(kDefaultProviderBaseUrl), "qwen-plus", "qwen3-vl-plus", "", "http://127.0.0.1:8080",
        true, false},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto s = SettingsStore::load(std::nullopt, std::make_unique<NoSecretProtector>());
    ASSERT_TRUE(s.update(Json::parse(c.patch)).ok());
    const LlmConfig got = s.llm_config();
    EXPECT_EQ(got.provider, c.want.provider);
    EXPECT_EQ(got.base_url, c.want.base_url);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.vision_model, c.want.vision_model);
    EXPECT_EQ(got.api_key, c.want.api_key);
    EXPECT_EQ(got.server_url, c.want.server_url);
    EXPECT_EQ(got.direct, c.want.direct);
    EXPECT_EQ(got.ready, c.want.ready);
    // The flags must agree with the configuration, since both are derived from the same settings.
    const RuntimeFlags fl = s.runtime_flags();
    EXPECT_EQ(fl.llm_ready, c.want.ready);
    EXPECT_EQ(fl.llm_via_server, !c.want.direct);
    EXPECT_EQ(fl.server_ok, c.server_ok);
  }

  auto s = SettingsStore::load(std::nullopt, nullptr);
  // Two features are switched off by name; the five checked next were not in the patch and stay
  // on.
  ASSERT_TRUE(s.update(Json::parse(R"({"verbosity": "detailed", "features": {"combatPlan": false,
                                       "genericStuck": false}})")).ok());
  const RuntimeFlags fl = s.runtime_flags();
  EXPECT_TRUE(fl.heroPick && fl.review && fl.detectGames && fl.genericScene && fl.genericHp);
  EXPECT_FALSE(fl.combatPlan);
  EXPECT_FALSE(fl.genericStuck);
  EXPECT_EQ(fl.verbosity, Verbosity::Detailed);
}

TEST(ServerUrl, PlainHttpOnlyToThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"HTTP://127.255.3.4:80/x?y#z", true},
      {"http://localhost", true},
      {"http://LocalHost:3000/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://[0000::0001]/", true},
      {"https://", true},
      {"https://cv.example.com", true},
      {"HtTpS://10.0.0.1:8443", true},
      {"http://", false},
      {"http://example.com", false},
      {"http://10.0.0.1:8080", false},
      {"http://128.0.0.1", false},
      {"http://0127.0.0.1", false},
      {"http://127.1", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://example.com@127.0.0.1", false},
      {"http://example.com\\@127.0.0.1", false},
      {"http://example.com#@127.0.0.1", false},
      {"http://127.0.0.1:80x", false},
      {"http://[::2]", false},
      {"http://[::1", false},
      {"http://[1::1]", false},
      {"http://[::1]x", false},
      {"ftp://127.0.0.1", false},
      {"", false},
      {" http://127.0.0.1", false},
  };
  for (auto [url, want] : cases) EXPECT_EQ(is_usable_server_url(url), want) << url;
}

}  // namespace
}  // namespace cv

namespace cv {
namespace {

// Follows links, so for a link it reports the mode of the target. On failure the result is 0xFFFF,
// which no real mode can equal because those are cut to 07777.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// Tokens and the protected key live in these files: only their owner reads
// them, whether the store wrote them anew or found them from an older run.
TEST(SettingsStoreWrite, FilesAreForTheOwnerOnly) {
  {
    StoreFixture f;
    auto s = f.load();  // first start: written at once
    // Created private from the start, without a later save having to correct it.
    EXPECT_EQ(mode_of(f.file), 0600u);
  }
  {
    StoreFixture f;
    f.dir.write("settings.json", migrated_defaults().to_pretty_json());  // current: not rewritten
    ::chmod(f.file.c_str(), 0644);
    auto s = f.load();
    EXPECT_EQ(slurp(f.file), migrated_defaults().to_pretty_json());
    // The mode is tightened although the contents need no rewrite.
    EXPECT_EQ(mode_of(f.file), 0600u);
  }
  {
    StoreFixture f;
    f.dir.write("settings.json", R"({"rate": "fast"})");
    ::chmod(f.file.c_str(), 0644);
    auto s = f.load();
    // The copy holds the same secrets as the original and must not take over its 0644.
    EXPECT_EQ(mode_of(f.bad), 0600u);
    EXPECT_EQ(mode_of(f.file), 0600u);
  }
  {
    // settings.json as a link to another file of the user's: that file
    // keeps its mode; only a file of our own is made private.
    StoreFixture f;
    const fs::path other = f.dir.write("notes.json", migrated_defaults().to_pretty_json());
    ::chmod(other.c_str(), 0644);
    // The target holds current settings, so loading has no reason to write, and its mode must not
    // be touched through the link either.
    fs::create_symlink(other, f.file);
    auto s = f.load();
    EXPECT_EQ(mode_of(other), 0644u);
    EXPECT_TRUE(s.update(Json::parse(R"({"muted": true})")).ok());
    EXPECT_EQ(mode_of(other), 0644u);
    EXPECT_EQ(slurp(other), migrated_defaults().to_pretty_json()) << "saved in place of the link, not through it";
    // The save renames a new file over the link itself, so settings.json becomes a private file
    // and the target keeps its contents.
    EXPECT_FALSE(fs::is_symlink(f.file));
    EXPECT_EQ(mode_of(f.file), 0600u);
  }
}

TEST(SettingsStoreLoad, CorruptFileIsLoggedWithItsReason) {
  struct Case {
    const char* content;
    const char* reason;  // a part of the log line that says why
  };
  // One failure of syntax, one of type and one of an unknown choice, each with the piece of the
  // message that sets it apart.
  const Case cases[] = {
      {"{not json", "JSON"},
      {R"({"rate": "fast"})", R"(invalid type: string "fast", expected f64)"},
      {R"({"llm": {"mode": "proxy"}})", "unknown variant `proxy`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    StoreFixture f;
    f.dir.write("settings.json", c.content);
    auto s = f.load();
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_NE(f.logs[0].find(c.reason), std::string::npos) << f.logs[0];
    // The line also gives the full path of the copy, so a user can find the old settings.
    EXPECT_NE(f.logs[0].find(f.bad.string()), std::string::npos) << f.logs[0];
    EXPECT_EQ(slurp(f.bad), c.content);
  }
}

// What a save killed between writing and renaming leaves behind is removed
// at the next start; a save of a process that still runs is left alone.
TEST(SettingsStoreLoad, LeftoversOfKilledSavesAreRemoved) {
  StoreFixture f;
  // A way to get the id of a process that surely has ended. Waiting for the child matters: until
  // it is reaped, its id still belongs to an existing process.
  const pid_t child = ::fork();
  // _exit leaves at once, without the exit handlers and buffered output the child shares with the
  // test program.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead = f.dir.write("settings.json." + std::to_string(child) + ".tmp", "{\"volume\": 0.");
  // The parent of the test is still running, so a file under its id may be a save in progress.
  const fs::path running = f.dir.write("settings.json." + std::to_string(::getppid()) + ".tmp", "{}");
  // A dead process id is not enough: the name must also begin with this store's own file name.
  const fs::path other = f.dir.write("layouts.json." + std::to_string(child) + ".tmp", "{}");
  // "12ab" is not a process id, so the file cannot be put down to a killed save and stays.
  const fs::path not_ours = f.dir.write("settings.json.12ab.tmp", "{}");
  auto s = f.load();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(not_ours));
}

}  // namespace
}  // namespace cv
