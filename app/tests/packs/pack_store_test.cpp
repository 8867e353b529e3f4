/*
 * Tests what a PackStore shows from its folder at start, without any server. PackFixture writes
 * files and may pin a key, then open() loads the folder once, so both have to come before it. The
 * results are read through packs_state_json and list_packs, where stored packs are merged with the
 * two built-in ones. A file counts when its signature fits the pinned key and its content and name
 * are acceptable; the rest are left out, with or without a log line.
 */
#include "packs/pack_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/pack_fixture.h"

namespace cv {
namespace {

using test::pack_doc;
using Strings = std::vector<std::string>;

TEST(PackStore, FirstStartShowsOnlyTheBuiltInPacks) {
  test::PackFixture f;
  test::PackSigner key;
  // Signed files on disk are not even read while no key is pinned.
  f.put_signed("demo", pack_doc("demo"), key);
  f.open();

  const Json st = packs_state_json(*f.store);
  EXPECT_EQ(st["syncing"], false);
  EXPECT_EQ(st["lastSync"], 0);
  EXPECT_TRUE(st["error"].is_null());
  EXPECT_EQ(st["keyMismatch"], false);
  EXPECT_TRUE(st["keyId"].is_null());
  // The shipped address, never logged in to, nothing pinned: not the user's.
  EXPECT_EQ(st["serverSetUp"], false);
  {
    // The inner scope gives the settings mutex back before the state is read again below.
    std::lock_guard<std::mutex> lock(f.settings->mu);
    f.settings->store.data.server.url = "https://own.example";
  }
  EXPECT_EQ(packs_state_json(*f.store)["serverSetUp"], true);
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"}));
  for (const auto& p : st["packs"]) EXPECT_EQ(p["source"], "builtin");
  EXPECT_EQ(st["packs"][0]["runtime"], "generic");
  EXPECT_EQ(st["packs"][0]["fallback"], true);
  EXPECT_EQ(st["packs"][1]["runtime"], "hearthstone");
  Strings keys;
  // The whole key set is compared, in alphabetical order, so a field added to the listing or
  // dropped from it fails here.
  for (auto it = st["packs"][0].begin(); it != st["packs"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"description", "fallback", "id", "name", "runtime", "source", "tier", "version"}));
  // The signed file was not read, so it left no complaint either.
  EXPECT_TRUE(f.logs.all().empty());
}

TEST(PackStore, LoadsOnlyFilesThatVerifyAgainstThePinnedKey) {
  test::PackFixture f;
  test::PackSigner key;
  test::PackSigner stranger;
  f.pin(key);

  f.put_signed("good", pack_doc("good", "2.1"), key);
  f.put("nosig.json", pack_doc("nosig"));  // its .sig was deleted
  f.put_signed("edited", pack_doc("edited"), key);
  f.put("edited.json", pack_doc("edited", "9.9"));  // changed by hand afterwards
  f.put_signed("foreign", pack_doc("foreign"), stranger);
  f.put("a.b.json", pack_doc("ab"));
  // A valid signature by the pinned key, but over another text: the key alone is not enough, the
  // bytes have to match too.
  f.put("a.b.sig", key.sign("something else"));
  f.put_signed("notjson", "{\"format\": 1, oops", key);
  // The third argument is the format number; 2 is newer than what this store loads.
  f.put_signed("future", pack_doc("future", "1", 2), key);
  // Not pack files by name, though each is signed correctly.
  f.put("UPPER.JSON", pack_doc("upper"));
  f.put("UPPER.sig", key.sign(pack_doc("upper")));
  f.put(".json", pack_doc("dotonly"));
  f.put(".sig", key.sign(pack_doc("dotonly")));
  f.put("temp.json.1234.tmp", pack_doc("temp"));
  f.put("temp.json.1234.sig", key.sign(pack_doc("temp")));
  // Verifies, but stored under another name than its id: never ours.
  f.put_signed("renamed", pack_doc("other"), key);

  // Taken before the load, to show at the end that refused files stay on disk as they were.
  const auto before = f.files();
  const std::string edited_bytes = slurp(f.packs_dir() / "edited.json");
  f.open();
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone", "good"}));
  // Index 2 comes after the two built-in packs, which lead the listing.
  const Json good = packs_state_json(*f.store)["packs"][2];
  EXPECT_EQ(good["source"], "server");
  EXPECT_EQ(good["version"], "2.1");
  EXPECT_EQ(packs_state_json(*f.store)["keyId"], key.key_id());
  {
    std::lock_guard<std::mutex> lock(f.store->registry_mu);
    ASSERT_EQ(f.store->registry.stored.size(), 1u);
    // The digest is that of the file's bytes. A later sync compares it with the server's index to
    // tell whether a download is needed.
    EXPECT_EQ(f.store->registry.stored[0].sha256, sha256_hex(pack_doc("good", "2.1")));
  }

  const Strings want_logs = {"本地缓存的适配包 edited 签名对不上，已忽略", "本地缓存的适配包 foreign 签名对不上，已忽略",
                             "本地缓存的适配包 a.b 签名对不上，已忽略", "本地缓存的适配包 nosig 没有签名文件，已忽略"};
  // The order of the lines is left open; the size check below catches an extra one.
  for (const auto& l : want_logs) EXPECT_TRUE(f.logs.has(l)) << l;
  EXPECT_EQ(f.logs.all().size(), want_logs.size()) << "the other skips are silent";
  // The load never deletes or rewrites a file.
  EXPECT_EQ(f.files(), before);
  EXPECT_EQ(slurp(f.packs_dir() / "edited.json"), edited_bytes);
}

TEST(PackStore, StoredPackTakesTheBuiltInPlaceOfItsId) {
  test::PackFixture f;
  test::PackSigner key;
  f.pin(key);
  f.put_signed("hearthstone", pack_doc("hearthstone", "7.0", 1, "hearthstone"), key);
  f.put_signed("zeta", pack_doc("zeta"), key);
  f.open();

  const Json packs = packs_state_json(*f.store)["packs"];
  // Three and not four: the stored pack replaces the built-in one of the same id at index 1, and
  // zeta follows.
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[1]["id"], "hearthstone");
  EXPECT_EQ(packs[1]["source"], "server");
  EXPECT_EQ(packs[1]["version"], "7.0");
  EXPECT_EQ(packs[2]["id"], "zeta");
  const auto list = list_packs(*f.store);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].source, "server");
}

TEST(PackStore, MissingFolderGivesTheBuiltInPacks) {
  test::PackFixture f;
  test::PackSigner key;
  // With a key pinned the store has a reason to look for stored packs, so this covers the absent
  // folder itself.
  f.pin(key);
  f.open();
  EXPECT_EQ(f.listed_ids(), (Strings{"generic", "hearthstone"}));
  // Loading does not create the folder.
  EXPECT_FALSE(std::filesystem::exists(f.packs_dir()));
}

TEST(PackStore, ListenerIsCalledOnlyOnceSetAndWithoutLocks) {
  test::PackFixture f;
  f.open();
  notify_packs_changed(*f.store, true);  // nobody listens yet: nothing happens

  std::vector<bool> seen;
  set_packs_listener(*f.store, [&](bool changed) {
    // The listener may read the store: no lock of it is held here.
    seen.push_back(changed);
    (void)packs_state_json(*f.store);
    (void)list_packs(*f.store);
  });
  notify_packs_changed(*f.store, false);
  notify_packs_changed(*f.store, true);
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));

  int replaced = 0;
  // Setting a listener replaces the earlier one: "seen" stays at two entries while the new one
  // counts the third notice.
  set_packs_listener(*f.store, [&](bool) { ++replaced; });
  notify_packs_changed(*f.store, true);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace cv
