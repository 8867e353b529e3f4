/*
 * Runs sync_packs and retrust_server against a fake HTTP server and a real folder. A run pins the
 * server's signing key if none is pinned, reads the pack index, downloads packs whose digest
 * differs from the stored one, verifies and saves them, and removes packs that are no longer
 * listed. Each test publishes on the server, syncs, then compares four things: the returned state,
 * the files, the log and the notices to the listener. Calling open() in between stands for a
 * restart, so what is checked afterwards comes from disk.
 */
#include "packs/pack_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs_util.h"
#include "base/text.h"
#include "net/backend.h"
#include "packs/pack_store.h"
#include "support/fake_own_server.h"
#include "support/fake_pack_server.h"
#include "support/other_machine.h"
#include "support/pack_fixture.h"

namespace cv {
namespace {

using test::pack_doc;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

// Joins the store, a real HttpClient and the fake server. The listener can run on another thread
// in the test that syncs through std::async, so "notices" is guarded by mu. "server" is built on
// "own" and has to be declared after it.
class PackSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address can be changed later with set_url and no new Backend, because the settings
    // object is shared.
    set_url(own.base());
    backend = std::make_shared<Backend>("0.2.0", f.settings, std::make_shared<HttpClient>(), f.logs.fn());
    open();
  }
  void TearDown() override {
    // Complaints the fake server collected about the requests fail the test that caused them, even
    // if its own checks passed.
    EXPECT_THAT(own.problems(), IsEmpty());
    // Close the client's kept connections before the server stops.
    f.store.reset();
    backend.reset();
  }

  // A fresh store over the same folder, as after a restart.
  void open() {
    // A new store has neither the listener nor a write_file replacement of the old one, so the
    // listener is set again here, and tests that make writes fail return to normal writes by
    // calling open().
    f.open(backend);
    set_packs_listener(*f.store, [this](bool changed) {
      std::lock_guard lock(mu);
      notices.push_back(changed);
    });
  }
  void set_url(const std::string& url) {
    std::lock_guard lock(f.settings->mu);
    f.settings->store.data.server.url = url;
  }
  std::pair<std::string, std::string> pinned() {
    std::lock_guard lock(f.settings->mu);
    return {f.settings->store.data.server.keyPem, f.settings->store.data.server.keyId};
  }
  // Hands over the notices and empties the list, so each check sees what came since the last call.
  // A run gives false when it starts and, at its end, true if the stored packs changed: {false,
  // true} for an update, {false, false} for nothing new.
  std::vector<bool> take_notices() {
    std::lock_guard lock(mu);
    return std::exchange(notices, {});
  }
  Json sync() { return sync_packs(*f.store); }
  std::string stored(const std::string& name) { return slurp(f.packs_dir() / name); }

  test::PackFixture f;
  test::FakeOwnServer own;
  test::FakePackServer server{own};
  std::shared_ptr<Backend> backend;
  std::mutex mu;
  std::vector<bool> notices;
};

TEST_F(PackSyncTest, FirstRunPinsTheKeyStoresThePacksAndTheyOutliveARestart) {
  const std::string alpha = pack_doc("alpha", "1.2");
  const std::string hs = pack_doc("hearthstone", "9.0", 1, "hearthstone");
  server.publish("alpha", alpha, "1.2");
  server.publish("hearthstone", hs, "9.0");

  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_GT(st["lastSync"].get<int64_t>(), 0);
  EXPECT_EQ(st["syncing"], false);
  EXPECT_EQ(st["keyId"], server.key().key_id());
  // The key text is pinned as the server sent it, together with its id.
  EXPECT_EQ(pinned(), std::make_pair(server.key().public_pem(), server.key().key_id()));
  EXPECT_TRUE(f.logs.has("已记下服务器签名公钥（指纹 " + server.key().key_id() + "）"));
  EXPECT_TRUE(f.logs.has("适配包已更新：alpha pack 1.2"));
  EXPECT_EQ(take_notices(), (std::vector<bool>{false, true}));

  // The files are the bytes as served; the listing puts the stored
  // hearthstone pack in the built-in one's place.
  EXPECT_EQ(f.files(), (Strings{"alpha.json", "alpha.sig", "hearthstone.json", "hearthstone.sig"}));
  EXPECT_EQ(stored("alpha.json"), alpha);
  EXPECT_EQ(stored("alpha.sig"), server.pack("alpha").signature);
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha"}));
  EXPECT_EQ(st["packs"][1]["source"], "server");
  EXPECT_EQ(own.calls_to("GET", "/packs/alpha/1.2").size(), 1u);

  // Nothing new: no download, no change notice with true.
  const int before = server.downloads();
  EXPECT_TRUE(sync()["error"].is_null());
  EXPECT_EQ(server.downloads(), before);
  EXPECT_EQ(take_notices(), (std::vector<bool>{false, false}));
  EXPECT_EQ(own.calls_to("GET", "/keys/pack-signing").size(), 1u) << "the pinned key is not fetched again";

  open();
  // Checked before the next sync, so the listing comes from the files and the pinned key alone.
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha"}));
  EXPECT_TRUE(sync()["error"].is_null());
  EXPECT_EQ(server.downloads(), before) << "the stored digests match the index";
}

TEST_F(PackSyncTest, KeyRepliesThatPinAndThatAreRefused) {
  test::PackSigner other;
  const std::string pem = server.key().public_pem();
  // The keyId in the reply is optional: absent, empty or not a string, it is ignored. A non-empty
  // string has to equal the id computed from the key, otherwise nothing is pinned.
  const struct {
    const char* what;
    Json reply;
    bool pins;
  } cases[] = {
      {"no keyId", {{"publicKeyPem", pem}}, true},
      {"empty keyId", {{"publicKeyPem", pem}, {"keyId", ""}}, true},
      {"keyId not a string", {{"publicKeyPem", pem}, {"keyId", 7}}, true},
      {"another key's id", {{"publicKeyPem", pem}, {"keyId", other.key_id()}}, false},
      {"no key", {{"keyId", server.key().key_id()}}, false},
      {"a raw 32-byte key", {{"publicKeyPem", base64_encode(server.key().public_der().substr(12))}}, false},
      {"not an object", Json::array({pem}), false},
  };
  server.publish("alpha", pack_doc("alpha"));
  for (const auto& c : cases) {
    {
      std::lock_guard lock(f.settings->mu);
      // Forgets the key of the case before; with a key pinned the run would not ask for one and
      // the reply would go untested.
      EXPECT_TRUE(f.settings->store.set_pack_key("", "").ok());
    }
    server.set_key_reply(c.reply);
    const Json st = sync();
    if (c.pins) {
      EXPECT_TRUE(st["error"].is_null()) << c.what << ": " << st.dump();
      EXPECT_EQ(pinned().second, server.key().key_id()) << c.what;
    } else {
      EXPECT_EQ(st["error"], "服务器给的签名公钥不对") << c.what;
      // Text and id both stay empty: a refused key does not leave half a pin behind.
      EXPECT_EQ(pinned(), std::make_pair(std::string(), std::string())) << c.what;
      EXPECT_TRUE(st["keyId"].is_null()) << c.what;
    }
  }
}

TEST_F(PackSyncTest, EachBadDownloadIsRefusedWithItsTextAndNothingOfItIsStored) {
  test::PackSigner stranger;
  server.publish("good", pack_doc("good"));

  // Each bad pack breaks one step of the check. The digest is compared first, then the signature,
  // then the id inside the document, so a pack meant for a later step has to pass the earlier
  // ones.
  server.publish("tampered", pack_doc("tampered"));
  {
    auto& s = server.pack("tampered");
    s.body = pack_doc("tampered", "6.6.6");  // the index digest matches, the signature does not
    s.sha256 = sha256_hex(s.body);
  }
  server.publish("nosig", pack_doc("nosig")).signature.reset();
  // A proper signature over the right bytes, but made with a key that is not the pinned one.
  server.publish("foreign", pack_doc("foreign")).signature = stranger.sign(pack_doc("foreign"));
  server.publish("garbled", pack_doc("garbled")).signature = "not base64!";
  server.publish("upper", pack_doc("upper"));
  {
    auto& s = server.pack("upper");
    std::transform(s.sha256.begin(), s.sha256.end(), s.sha256.begin(), ::toupper);
  }
  // The last byte goes after publish computed the digest, so the body no longer fits the index, as
  // with a transfer cut short.
  server.publish("short", pack_doc("short")).body.pop_back();
  server.publish("renamed", pack_doc("someone-else"));
  // Correctly signed, yet the id in the document differs from the one in the index. It also climbs
  // out of the folder, which the check on escape.json below covers.
  server.publish("escape", pack_doc("../../escape"));
  server.publish("gone", pack_doc("gone")).status = 404;
  server.publish("later", pack_doc("later"));

  const Json st = sync();
  // One run joins the texts of its failures into one string, so each is searched for on its own.
  const std::string error = st["error"];
  for (const char* text : {
           "适配包 tampered 签名验证失败，已丢弃",
           "适配包 nosig 签名验证失败，已丢弃",
           "适配包 foreign 签名验证失败，已丢弃",
           "适配包 garbled 签名验证失败，已丢弃",
           "适配包 upper 下载不完整",
           "适配包 short 下载不完整",
           "适配包 renamed 的内容和编号对不上，已丢弃",
           "适配包 escape 的内容和编号对不上，已丢弃",
           "下载适配包 gone 失败：服务器返回 404：服务器上找不到，地址可能不对",
       })
    EXPECT_NE(error.find(text), std::string::npos) << text << " in " << error;
  EXPECT_TRUE(f.logs.has("适配包同步失败：" + error));
  EXPECT_EQ(st["lastSync"], 0) << "a failed run is not a sync";

  // The good packs before and after the bad ones are stored; nothing else is.
  EXPECT_EQ(f.files(), (Strings{"good.json", "good.sig", "later.json", "later.sig"}));
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "good", "later"}));
  EXPECT_FALSE(std::filesystem::exists(f.data.path().parent_path() / "escape.json"));
  EXPECT_EQ(take_notices(), (std::vector<bool>{false, true})) << "the engine hears of the stored packs";

  // A wrong-case digest never matches: it fails again on every run.
  const Json again = sync();
  EXPECT_NE(again["error"].get<std::string>().find("适配包 upper 下载不完整"), std::string::npos);
  EXPECT_EQ(own.calls_to("GET", "/packs/upper/1").size(), 2u);
  // The good pack was stored by the first run in spite of the failures around it, so the second
  // run did not ask for it again.
  EXPECT_EQ(own.calls_to("GET", "/packs/good/1").size(), 1u);
}

TEST_F(PackSyncTest, ADocumentOfANewerFormatIsSkippedAndTheRunGoesOn) {
  server.publish("future", pack_doc("future", "1", 2));
  // Verified text that is not a JSON document is handled like a newer format: it is skipped with a
  // log line and does not make the run fail.
  server.publish("plain", "just text, well signed");
  server.publish("alpha", pack_doc("alpha"));
  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(f.logs.has("适配包 future 需要更新版本的客户端，先跳过"));
  EXPECT_TRUE(f.logs.has("适配包 plain 需要更新版本的客户端，先跳过"));
  EXPECT_EQ(f.files(), (Strings{"alpha.json", "alpha.sig"}));
}

TEST_F(PackSyncTest, InvalidIndexIdsAreNeitherFetchedNorKeepAStoredPack) {
  server.publish("alpha", pack_doc("alpha"));
  ASSERT_TRUE(sync()["error"].is_null());

  // The index now lists only ids that may not name a file.
  Json list = Json::array();
  // Among these are a one-letter id and one of 41 letters, besides upper case, a leading dash,
  // path parts and the empty id.
  for (const std::string& id : Strings{"../alpha", "Alpha", "a", std::string(41, 'a'), "-alpha", "alpha/..", ""})
    list.push_back({{"id", id}, {"version", "1"}, {"sha256", sha256_hex(pack_doc("alpha"))}});
  server.set_index_reply({{"key", server.key().key_id()}, {"packs", list}});
  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  // The one download is that of the first sync. The entries carry a well-formed digest, so the id
  // is what keeps them from being fetched.
  EXPECT_EQ(server.downloads(), 1);
  // "../alpha" and "alpha/.." do not count as listing alpha, so the stored pack is taken down like
  // any unlisted one.
  EXPECT_TRUE(f.logs.has("服务器已下架适配包 alpha"));
  EXPECT_THAT(f.files(), IsEmpty());
}

TEST_F(PackSyncTest, RemovalDeletesExactlyThatPacksTwoFiles) {
  server.publish("alpha", pack_doc("alpha"));
  server.publish("beta", pack_doc("beta"));
  server.publish("hearthstone", pack_doc("hearthstone", "9.0", 1, "hearthstone"));
  ASSERT_TRUE(sync()["error"].is_null());
  f.put("notes.txt", "mine");
  // The name begins like that of the removed pack. It has to survive, which shows that removal
  // goes by exact names and not by prefix.
  f.put("alpha.json.99.tmp", "half written");
  // Drops the notices of the first sync, so the check below sees the removal run alone.
  take_notices();

  server.unlist("alpha");
  server.unlist("hearthstone");
  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_EQ(f.files(), (Strings{"alpha.json.99.tmp", "beta.json", "beta.sig", "notes.txt"}));
  EXPECT_TRUE(f.logs.has("服务器已下架适配包 alpha"));
  EXPECT_TRUE(f.logs.has("服务器已下架适配包 hearthstone"));
  EXPECT_EQ(take_notices(), (std::vector<bool>{false, true}));
  // The built-in hearthstone pack is back in its place.
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "beta"}));
  EXPECT_EQ(st["packs"][1]["source"], "builtin");
}

TEST_F(PackSyncTest, OnlyAnIndexWithAPacksListRemovesStoredPacks) {
  server.publish("alpha", pack_doc("alpha"));
  server.publish("beta", pack_doc("beta"));
  ASSERT_TRUE(sync()["error"].is_null());
  const Strings both{"alpha.json", "alpha.sig", "beta.json", "beta.sig"};
  ASSERT_EQ(f.files(), both);

  const std::string unlisted = "服务器的适配包目录里没有 packs 列表，本地的适配包保持不变";
  // Each reply arrives without an error status but gives no list of packs. Reading a missing list
  // as an empty one would delete all stored packs over a maintenance page.
  const struct {
    const char* what;
    test::FakeReply reply;
    std::string error;
  } failed[] = {
      {"empty 200", test::FakeReply::text(200, "", "application/json"), unlisted},
      {"204", test::FakeReply::text(204, ""), unlisted},
      {"null", test::FakeReply::json(nullptr), unlisted},
      {"{}", test::FakeReply::json(Json::object()), unlisted},
      {"packs null", test::FakeReply::json({{"packs", nullptr}}), unlisted},
      {"packs an object", test::FakeReply::json({{"packs", Json::object()}}), unlisted},
      {"maintenance notice", test::FakeReply::json({{"message", "maintenance"}}), unlisted},
      {"HTML", test::FakeReply::text(200, "<html><body>502</body></html>"), "服务器返回的不是 JSON"},
  };
  // Shared by reference with the interceptor, so each case changes the index reply by assigning
  // here. While it is empty, the fake server answers by itself.
  std::optional<test::FakeReply> index;
  own.intercept([&](const test::FakeCall& c) -> std::optional<test::FakeReply> {
    if (c.method == "GET" && c.path == "/packs") return index;
    return std::nullopt;
  });
  for (const auto& c : failed) {
    index = c.reply;
    const Json st = sync();
    EXPECT_EQ(st["error"], c.error) << c.what;
    EXPECT_EQ(f.files(), both) << c.what;
    EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha", "beta"})) << c.what;
  }
  EXPECT_FALSE(f.logs.contains("服务器已下架适配包"));
  // The new store reads the folder again, so packs that had merely stayed in memory would be gone
  // now.
  open();
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha", "beta"})) << "kept across a restart";

  // An explicit empty list is the server taking every pack down.
  index = test::FakeReply::json({{"packs", Json::array()}});
  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(f.logs.has("服务器已下架适配包 alpha"));
  EXPECT_THAT(f.files(), IsEmpty());
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"}));
  // The interceptor refers to the local "index", so it is taken out before that variable goes out
  // of scope.
  own.intercept({});
}

// A save goes in three steps: the new signature to alpha.sig.new, the document to alpha.json, then
// the pending signature takes the place of alpha.sig. The test stops it at different steps and
// checks after a reopen that a whole version still loads, either the old one or the new one.
TEST_F(PackSyncTest, ASaveCutShortLeavesAVersionThatStillLoads) {
  server.publish("alpha", pack_doc("alpha", "1"), "1");
  ASSERT_TRUE(sync()["error"].is_null());
  server.publish("alpha", pack_doc("alpha", "2"), "2");
  // Three packs means the two built-in ones and alpha. If alpha is missing, the text "not listed"
  // gives a readable failure where indexing would not.
  auto alpha_version = [&] {
    const Json packs = packs_state_json(*f.store)["packs"];
    return packs.size() == 3 && packs[2]["id"] == "alpha" ? packs[2]["version"].get<std::string>() : "not listed";
  };

  // A full disk at either file of the new version: the old pair stays whole.
  for (const char* failing : {".sig", ".json"}) {
    f.store->write_file = [failing](const std::filesystem::path& p, std::string_view bytes) {
      if (p.filename().string().find(failing) != std::string::npos)
        return std::make_error_code(std::errc::no_space_on_device);
      // Other files are really written, so the folder looks as it would after a disk error at that
      // one file.
      return write_atomic(p, bytes);
    };
    const Json st = sync();
    EXPECT_THAT(st["error"].get<std::string>(), ::testing::StartsWith("保存适配包失败：")) << failing;
    // When the document fails, its pending signature has already been written; it has to be
    // cleaned up as well, or the list would hold a third name.
    EXPECT_EQ(f.files(), (Strings{"alpha.json", "alpha.sig"})) << failing;
    open();
    EXPECT_EQ(alpha_version(), "1") << failing;
    EXPECT_FALSE(f.logs.contains("签名对不上")) << failing;
  }

  // Written whole, the new version leaves exactly its pair.
  EXPECT_TRUE(sync()["error"].is_null());
  EXPECT_EQ(f.files(), (Strings{"alpha.json", "alpha.sig"}));
  open();
  EXPECT_EQ(alpha_version(), "2");

  // Stopped after the document, before its signature took the old one's
  // place (a crash): the new document pairs with the pending signature.
  server.publish("alpha", pack_doc("alpha", "3"), "3");
  // The folder now holds document 3, signature 2 in alpha.sig and signature 3 in alpha.sig.new.
  // The pair in plain names does not match, so the load has to try the pending signature.
  f.put("alpha.json", pack_doc("alpha", "3"));
  f.put("alpha.sig.new", server.pack("alpha").signature.value());
  open();
  EXPECT_EQ(alpha_version(), "3");
  EXPECT_FALSE(f.logs.contains("签名对不上"));
  // The start finished that save: the pair no longer hangs on the pending
  // name that the next save reuses.
  const std::string sig3 = server.pack("alpha").signature.value();
  EXPECT_EQ(f.files(), (Strings{"alpha.json", "alpha.sig"}));
  EXPECT_EQ(stored("alpha.sig"), sig3);

  // The next saves fail at either file, or stop at their first step: the
  // recovered version still loads.
  auto fail_at = [&](const char* failing) {
    // This changes the current store. After each open() the hook is back to normal, so the loop
    // calls fail_at again.
    f.store->write_file = [failing](const std::filesystem::path& p, std::string_view bytes) {
      if (p.filename().string().find(failing) != std::string::npos)
        return std::make_error_code(std::errc::no_space_on_device);
      return write_atomic(p, bytes);
    };
  };
  server.publish("alpha", pack_doc("alpha", "4"), "4");
  for (const char* failing : {".sig", ".json"}) {
    fail_at(failing);
    EXPECT_THAT(sync()["error"].get<std::string>(), ::testing::StartsWith("保存适配包失败：")) << failing;
    open();
    EXPECT_EQ(alpha_version(), "3") << "after a failed save at " << failing;
  }
  // Here the pending signature belongs to version 4 while document and alpha.sig are both version
  // 3. The matching pair wins and the pending file must not displace it.
  f.put("alpha.sig.new", server.pack("alpha").signature.value());
  open();
  EXPECT_EQ(alpha_version(), "3") << "after a crash at the first step";

  // A pair left unfinished while the program runs (the last step failed, or
  // the start could not finish it) survives the next failed save as well.
  server.publish("alpha", pack_doc("alpha", "5"), "5");
  // Taken before version 6 is published, since that replaces the server's entry and its signature.
  const std::string sig5 = server.pack("alpha").signature.value();
  server.publish("alpha", pack_doc("alpha", "6"), "6");
  for (const char* failing : {".sig", ".json"}) {
    // Rebuilt for each round, because the failed save and the reopen change the files. Document 5
    // verifies with the pending signature alone. A save of version 6 that wrote its own signature
    // to that name first would destroy it, and with it the last loadable version.
    f.put("alpha.json", pack_doc("alpha", "5"));
    f.put("alpha.sig", sig3);
    f.put("alpha.sig.new", sig5);
    fail_at(failing);
    EXPECT_THAT(sync()["error"].get<std::string>(), ::testing::StartsWith("保存适配包失败：")) << failing;
    open();
    EXPECT_EQ(alpha_version(), "5") << "unfinished pair, then a failed save at " << failing;
  }
  EXPECT_FALSE(f.logs.contains("签名对不上"));
}

TEST_F(PackSyncTest, ARotatedKeyIsRefusedUntilTheServerIsTrustedAgain) {
  server.publish("alpha", pack_doc("alpha"));
  ASSERT_TRUE(sync()["error"].is_null());
  const auto first_key = pinned();
  // Kept to compare with later states: a refused run must not move the time of the last good sync.
  const std::string first_sync = std::to_string(packs_state_json(*f.store)["lastSync"].get<int64_t>());

  server.rotate_key();
  server.publish("alpha", pack_doc("alpha", "2"), "2");
  server.publish("beta", pack_doc("beta"));
  // Twice, to show that the refusal lasts and that the first refused run did not quietly pin the
  // new key.
  for (int run = 0; run < 2; ++run) {
    const Json st = sync();
    EXPECT_EQ(st["error"], kPackKeyChangedText);
    EXPECT_EQ(st["keyMismatch"], true);
    EXPECT_EQ(std::to_string(st["lastSync"].get<int64_t>()), first_sync);
    EXPECT_EQ(pinned(), first_key);
  }
  EXPECT_EQ(std::string(kPackKeyChangedText).size(), 144u);
  EXPECT_EQ(server.downloads(), 1) << "nothing downloaded under the changed key";
  EXPECT_EQ(stored("alpha.json"), pack_doc("alpha"));
  take_notices();

  // Forgets the pinned key and the stored packs, then does a full run, which pins the key the
  // server has now.
  const Json st = retrust_server(*f.store);
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_EQ(st["keyMismatch"], false);
  EXPECT_EQ(st["keyId"], server.key().key_id());
  EXPECT_EQ(pinned().second, server.key().key_id());
  EXPECT_EQ(stored("alpha.json"), pack_doc("alpha", "2"));
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha", "beta"}));
  // The first true tells that the old packs were dropped, the second that the run stored new ones.
  // A plain run would have begun with false.
  EXPECT_EQ(take_notices(), (std::vector<bool>{true, true}));
}

// A pack server at 192.0.2.2, on a network of the test's own, reached over
// plain http as another machine would be: whoever sits on that road could
// hand out their own key, so none is pinned from there. A key already pinned
// still checks what comes by that road.
using PackSyncOnAnotherMachine = test::OnOtherMachine<PackSyncTest>;

TEST_F(PackSyncOnAnotherMachine, NoKeyIsPinnedOverPlainHttpFromAnotherMachine) {
  // These are filled if the test network exists. Without it the refusals can still be checked,
  // because they come before any connection is made.
  std::optional<test::FakeOwnServer> remote_own;
  std::optional<test::FakePackServer> remote;
  if (ready()) {
    remote_own.emplace(test::kOtherMachineIp);
    remote.emplace(*remote_own);
    remote->publish("alpha", pack_doc("alpha"));
  }
  const std::string host = remote_own ? remote_own->base().substr(std::string("http://").size())
                                      : std::string(test::kOtherMachineIp) + ":9";

  // The second form has an upper-case scheme and extra slashes, so a comparison of the plain text
  // would miss it.
  for (const std::string& url : {"http://" + host, "HTTP://" + host + "///"}) {
    set_url(url);
    const Json st = sync();
    EXPECT_EQ(st["error"], kPackKeyInsecureText) << url;
    EXPECT_EQ(pinned(), std::make_pair(std::string(), std::string())) << url;
  }
  EXPECT_THAT(std::string(kPackKeyInsecureText), ::testing::HasSubstr("https://"));
  EXPECT_TRUE(f.logs.has(std::string("适配包同步失败：") + kPackKeyInsecureText));
  EXPECT_FALSE(f.logs.contains("已记下服务器签名公钥"));
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"}));
  // The skip leaves the test here, so the code below can rely on "remote" being set.
  if (!remote) GTEST_SKIP() << "refusals checked; no other machine to reach: " << why();
  EXPECT_THAT(remote_own->calls(), IsEmpty()) << "the key was not even asked for";

  {
    std::lock_guard lock(f.settings->mu);
    // Pins the key by hand, since the run refuses to fetch it by this road. The pack is then
    // accepted on its signature.
    ASSERT_TRUE(f.settings->store.set_pack_key(remote->key().public_pem(), remote->key().key_id()).ok());
  }
  const Json st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha"}));
  EXPECT_THAT(remote_own->problems(), IsEmpty());
  // The client's kept connection goes before that server does.
  f.store.reset();
  backend.reset();
}

TEST_F(PackSyncTest, IndexKeyThatIsAbsentOrEmptyPasses) {
  server.publish("alpha", pack_doc("alpha"));
  // The index may name the key it was signed for. Leaving it out or sending it empty is no
  // mismatch, since each pack is still checked against the pinned key.
  server.set_index_key(std::nullopt);
  EXPECT_TRUE(sync()["error"].is_null());
  server.set_index_key("");
  server.publish("beta", pack_doc("beta"));
  EXPECT_TRUE(sync()["error"].is_null());
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha", "beta"}));
}

TEST_F(PackSyncTest, IndexKeyMayAlsoComeAsKeyId) {
  server.publish("alpha", pack_doc("alpha"));
  ASSERT_TRUE(sync()["error"].is_null());
  const std::string sha = sha256_hex(pack_doc("alpha"));
  const Json list = Json::array({{{"id", "alpha"}, {"version", "1"}, {"sha256", sha}}});
  server.set_index_reply({{"keyId", server.key().key_id()}, {"packs", list}});
  EXPECT_TRUE(sync()["error"].is_null());
  test::PackSigner other;
  server.set_index_reply({{"keyId", other.key_id()}, {"packs", list}});
  EXPECT_EQ(sync()["keyMismatch"], true);
  // Both names are given and one of them disagrees. A matching "key" does not outweigh a different
  // "keyId".
  server.set_index_reply({{"key", server.key().key_id()}, {"keyId", other.key_id()}, {"packs", list}});
  EXPECT_EQ(sync()["error"], kPackKeyChangedText);
}

TEST_F(PackSyncTest, AFailedRunKeepsTheLastGoodTime) {
  server.publish("alpha", pack_doc("alpha"));
  const int64_t good = sync()["lastSync"];
  ASSERT_GT(good, 0);
  // A loopback port where no listener is expected, so the connection fails without leaving the
  // machine.
  set_url("http://127.0.0.1:1");
  const Json st = sync();
  EXPECT_EQ(st["lastSync"], good);
  EXPECT_THAT(st["error"].get<std::string>(), ::testing::StartsWith("连不上服务器（"));
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha"})) << "an unreachable server removes nothing";
}

TEST_F(PackSyncTest, WithoutAServerNothingRunsAndRetrustStillForgets) {
  server.publish("alpha", pack_doc("alpha"));
  ASSERT_TRUE(sync()["error"].is_null());
  take_notices();
  std::filesystem::create_directories(f.packs_dir() / "sub");
  set_url("");
  // Counted from here to show that neither the sync nor the re-trust sends a request once the
  // address is empty.
  const size_t calls = own.calls().size();

  const Json st = sync();
  EXPECT_EQ(st["syncing"], false);
  // No run started, so not even the first false notice was given.
  EXPECT_TRUE(take_notices().empty());

  const Json after = retrust_server(*f.store);
  EXPECT_TRUE(after["keyId"].is_null());
  EXPECT_EQ(after["syncing"], false);
  EXPECT_EQ(pinned(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(f.files(), (Strings{"sub"})) << "files go, folders stay";
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"}));
  // One notice, for the packs that were dropped; no run follows that could give a second.
  EXPECT_EQ(take_notices(), (std::vector<bool>{true}));
  EXPECT_EQ(own.calls().size(), calls);
}

// A run tries at most 100 downloads; the rest follow at the next run, and
// the first one says that it was not all.
TEST_F(PackSyncTest, ARunFetchesAtMostAHundredPacksAndTheRestComeNextRun) {
  for (int i = 0; i < 120; ++i) {
    // Starting at 1000 gives all 120 ids the same length, p1000 to p1119.
    const std::string id = "p" + std::to_string(1000 + i);
    server.publish(id, pack_doc(id));
  }
  Json st = sync();
  EXPECT_EQ(st["error"], "服务器要更新的适配包太多，这次只取了 100 个，其余 20 个留到下次同步");
  // A run that left packs for later does not count as a sync, although what it fetched is stored.
  EXPECT_EQ(st["lastSync"], 0);
  EXPECT_EQ(server.downloads(), 100);
  // The 100 fetched packs and the two built-in ones.
  EXPECT_EQ(st["packs"].size(), 102u);

  st = sync();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  // The 100 stored packs match the index by digest and are passed over, so the second run fetches
  // the remaining 20 and stays below the limit.
  EXPECT_EQ(server.downloads(), 120);
  EXPECT_EQ(st["packs"].size(), 122u);
}

// An index of thousands of entries that each fail: a short run, and an
// error line the page can show, not the whole index's worth of texts.
TEST_F(PackSyncTest, ThousandsOfFailingEntriesMakeAShortRunAndABoundedError) {
  server.publish("gone", pack_doc("gone"));
  ASSERT_TRUE(sync()["error"].is_null());
  Json list = Json::array();
  // The digests are well formed but the server has no such packs, so each entry gets as far as a
  // request and fails there.
  for (int i = 0; i < 2000; ++i) list.push_back({{"id", "p" + std::to_string(10000 + i)}, {"version", "1"}, {"sha256", std::string(64, 'a')}});
  server.set_index_reply({{"key", server.key().key_id()}, {"packs", list}});
  const int before = server.downloads();

  const Json st = sync();
  // Failed downloads use up the limit too; if successes alone were counted, this run would make
  // 2000 requests.
  EXPECT_EQ(server.downloads() - before, 100);
  const std::string error = st["error"];
  EXPECT_LE(error.size(), 1200u);
  EXPECT_THAT(error, ::testing::StartsWith("下载适配包 p10000 失败：没有这个适配包；下载适配包 p10001 失败："));
  // The first failures are spelled out, the other attempted ones appear as a count, and 2000 - 100
  // = 1900 entries are named as put off.
  EXPECT_THAT(error, ::testing::MatchesRegex(".*；另有 [0-9]+ 个适配包也没更新；服务器要更新的适配包太多，这次只取了 100 "
                                              "个，其余 1900 个留到下次同步"));
  EXPECT_TRUE(f.logs.has("适配包同步失败：" + error));
  // The pack stored at the beginning is not in the new index and has been removed, though the run
  // failed.
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"})) << "removals still run";

  // One failure whose own text is huge (the server's message) is cut at a
  // character's end.
  std::string huge;
  // Each character takes three bytes in UTF-8, so the message is 90000 bytes and a cut at a fixed
  // byte count could fall inside a character.
  for (int i = 0; i < 30000; ++i) huge += "错";
  server.set_index_reply({{"key", server.key().key_id()}, {"packs", {list[0]}}});
  own.intercept([&](const test::FakeCall& c) -> std::optional<test::FakeReply> {
    if (c.path.starts_with("/packs/")) return test::FakeReply::message(400, huge);
    return std::nullopt;
  });
  const std::string cut = sync()["error"];
  own.intercept({});
  // Up to 1000 bytes of text, and three for the ellipsis.
  EXPECT_LE(cut.size(), 1003u);
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_THAT(cut, ::testing::StartsWith("下载适配包 p10000 失败：错错"));
  EXPECT_THAT(cut, ::testing::EndsWith("错…"));
}

// An address no request can be made to fails the run with a text that names
// it (never its password), instead of answering as if all were up to date.
TEST_F(PackSyncTest, AnAddressWithoutASchemeFailsTheRunAndNamesIt) {
  server.publish("alpha", pack_doc("alpha"));
  const int64_t good = sync()["lastSync"];
  ASSERT_GT(good, 0);
  take_notices();
  // The fake server's own host and port: a request that guessed the scheme
  // would reach it.
  const std::string host = own.base().substr(std::string("http://").size());
  // The address is shown trimmed, without its trailing slash and without the password, but
  // otherwise as typed: "http:/" keeps its single slash, so the user can see what is wrong with
  // it.
  const struct {
    std::string url, shown;
  } cases[] = {
      {host, host},
      {"  " + host + "/api/  ", host + "/api"},
      {"ftp://" + host, "ftp://" + host},
      {"http:/" + host, "http:/" + host},
      {"user:secret@" + host, "user@" + host},
  };
  const size_t calls = own.calls().size();
  for (const auto& c : cases) {
    set_url(c.url);
    const std::string want = "服务器地址 " + c.shown + " 用不了：要以 http:// 或 https:// 开头";
    const Json st = sync();
    EXPECT_EQ(st["error"], want) << c.url;
    EXPECT_EQ(st["syncing"], false) << c.url;
    EXPECT_EQ(st["lastSync"], good) << c.url;
    EXPECT_TRUE(f.logs.has("适配包同步失败：" + want)) << c.url;
    // The run reports its start and its end although it made no request, so a page waiting for the
    // end is not left hanging.
    EXPECT_EQ(take_notices(), (std::vector<bool>{false, false})) << "the pages hear of it: " << c.url;
  }
  EXPECT_FALSE(f.logs.contains("secret"));
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "alpha"})) << "nothing removed";

  // A re-trust (a change of address starts one) forgets the old server and
  // then says why it could not sync with the new one.
  set_url(host);
  // The old key and files are dropped before the new address is looked at, so they are gone even
  // though the run then fails.
  const Json st = retrust_server(*f.store);
  EXPECT_EQ(st["error"], "服务器地址 " + host + " 用不了：要以 http:// 或 https:// 开头");
  EXPECT_EQ(st["syncing"], false);
  EXPECT_TRUE(st["keyId"].is_null());
  EXPECT_THAT(f.files(), IsEmpty());
  EXPECT_EQ(own.calls().size(), calls) << "no request at all";
}

TEST_F(PackSyncTest, ASecondRunDoesNotStartAndARetrustWaitsForTheFirst) {
  server.publish("alpha", pack_doc("alpha"));
  ASSERT_TRUE(sync()["error"].is_null());

  // The next run hangs on a download while the server's key changes.
  server.publish("slow", pack_doc("slow")).delay_ms = 600;
  auto first = std::async(std::launch::async, [&] { return sync(); });
  // Waits up to 200 times 5 ms, one second, until the request has reached the server; from then on
  // the first run is known to be under way.
  for (int i = 0; i < 200 && own.calls_to("GET", "/packs/slow/1").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(own.calls_to("GET", "/packs/slow/1").empty());

  // Returns at once with the state of the run in progress instead of waiting for it or starting
  // another.
  const Json second = sync();
  EXPECT_EQ(second["syncing"], true);
  // One index request from the first sync and one from the run that is still going.
  EXPECT_EQ(own.calls_to("GET", "/packs").size(), 2u) << "no second run";

  server.rotate_key();
  server.publish("alpha", pack_doc("alpha", "3"), "3");
  server.publish("slow", pack_doc("slow", "3"), "3");
  // Blocks until the first run is done. Were it to start at once, the old run could store packs of
  // the old key after they had been cleared.
  const Json retrusted = retrust_server(*f.store);
  const Json first_state = first.get();
  // The first run had its index and had sent its request before the key changed, so it ends
  // without an error.
  EXPECT_TRUE(first_state["error"].is_null());

  // The re-trust ran after the first run, on the new key, and its answer is
  // its own run's.
  EXPECT_TRUE(retrusted["error"].is_null()) << retrusted.dump();
  EXPECT_EQ(retrusted["syncing"], false);
  EXPECT_EQ(retrusted["keyId"], server.key().key_id());
  EXPECT_EQ(stored("alpha.json"), pack_doc("alpha", "3"));
  EXPECT_EQ(stored("slow.json"), pack_doc("slow", "3"));
  // Once for the first pin and once for the re-trust; the run in between used the pinned key.
  EXPECT_EQ(own.calls_to("GET", "/keys/pack-signing").size(), 2u);
}

}  // namespace
}  // namespace cv
