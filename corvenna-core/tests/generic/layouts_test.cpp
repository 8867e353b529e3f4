/*
 * Follows an HP bar region through its stations: read from JSON, cut out of a free-text answer,
 * checked against a picture, and kept in a LayoutCache that saves itself to a file on each store.
 * The same validity rules apply wherever a region is read, so an entry that breaks them stays in
 * the cache file but is not found by a lookup. The reasons compared in the picture checks are the
 * exact texts that check_hp_bar_region returns.
 */
#include "generic/layouts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>

#include "frame_fixtures.h"
#include "test_util.h"

namespace cv {
namespace {

using nlohmann::json;

// Adds the outer object that from_json expects, so that the table below holds just the inner part.
std::optional<HpBarRegion> region_of(const char* bar_json) {
  return HpBarRegion::from_json(json{{"hp_bar", json::parse(bar_json)}});
}

TEST(LayoutJson, RegionValidity) {
  const struct {
    const char* bar;
    bool valid;
    const char* what;
  } cases[] = {
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":"red"})", true, "plain"},
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":"RED"})", true, "capitals"},
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":"red "})", false, "blank after the colour"},
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":"purple"})", false, "unknown colour"},
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02})", false, "no colour"},
      {R"({"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":1})", false, "colour not a string"},
      {R"({"x":" 0.1 ","y":"0.9","w":"0.2","h":"2e-2","color":"red"})", true, "numbers as strings"},
      {R"({"x":null,"y":0.9,"w":0.2,"h":0.02,"color":"red"})", true, "x null reads 0"},
      {R"({"x":0.1,"y":0.9,"w":null,"h":0.02,"color":"red"})", false, "w null reads 0"},
      {R"({"y":0.9,"w":0.2,"h":0.02,"color":"red"})", false, "x missing"},
      {R"({"x":1.2,"y":0.9,"w":0.2,"h":0.02,"color":"red"})", false, "x above 1"},
      {R"({"x":-0.1,"y":0.9,"w":0.2,"h":0.02,"color":"red"})", false, "x below 0"},
      {R"({"x":"abc","y":0.9,"w":0.2,"h":0.02,"color":"red"})", false, "x unreadable"},
      {R"({"x":[0.1],"y":0.9,"w":0.2,"h":0.02,"color":"red"})", false, "x an array"},
      {R"({"x":0.5,"y":0.9,"w":0.5005,"h":0.02,"color":"red"})", true, "sum 1.0005"},
      {R"({"x":0.5,"y":0.9,"w":0.502,"h":0.02,"color":"red"})", false, "sum 1.002"},
      {R"({"x":0.9,"y":0.5,"w":0.101,"h":0.02,"color":"red"})", false, "sum computes above 1.001"},
      {R"({"x":0.1,"y":0.99,"w":0.2,"h":0.02,"color":"red"})", false, "y sum too large"},
  };
  // x + w and y + h may pass 1 by about 0.001: 0.5 + 0.5005 is accepted, 0.5 + 0.502 is not, and
  // 0.9 + 0.101 fails because the floating point sum lands just above 1.001. A null reads as 0,
  // which is a good x but no width; an absent x is refused all the same.
  for (const auto& c : cases) EXPECT_EQ(region_of(c.bar).has_value(), c.valid) << c.what;

  EXPECT_EQ(region_of(cases[0].bar), (HpBarRegion{0.1, 0.9, 0.2, 0.02, HpColor::Red}));
  // Row 6 is the one with numbers as strings. A row put in above it shifts the index, and this
  // line would then compare another case.
  EXPECT_EQ(region_of(cases[6].bar), (HpBarRegion{0.1, 0.9, 0.2, 0.02, HpColor::Red}));
  EXPECT_FALSE(HpBarRegion::from_json(json::parse(R"({"hp_bar":null})")));
  EXPECT_FALSE(HpBarRegion::from_json(json::parse(R"([1])")));
}

TEST(LayoutJson, RegionWritesAndReadsBack) {
  const HpBarRegion r{0.05, 0.93, 0.25, 0.015, HpColor::Green};
  const json j = hp_bar_to_json(r);
  EXPECT_EQ(j.dump(), R"({"color":"green","h":0.015,"w":0.25,"x":0.05,"y":0.93})");
  EXPECT_EQ(HpBarRegion::from_json(json{{"hp_bar", j}}), r);
  // nlohmann keeps a NaN as a number and turns it into null only when dumping, so the null seen
  // here is written by hp_bar_to_json itself.
  EXPECT_TRUE(hp_bar_to_json(HpBarRegion{NAN, 0, 1, 1, HpColor::Blue})["x"].is_null());
  for (auto c : {HpColor::Red, HpColor::Green, HpColor::Yellow, HpColor::Blue, HpColor::White})
    EXPECT_EQ(parse_hp_color(hp_color_name(c)), c);
}

TEST(LayoutJson, AnswerCutFromFreeText) {
  const auto green = parse_layout_answer(
      R"(好的：{"hp_bar":{"x":0.05,"y":0.93,"w":0.25,"h":0.015,"color":"green"}} 这是血条)");
  EXPECT_EQ(green, (HpBarRegion{0.05, 0.93, 0.25, 0.015, HpColor::Green}));
  const auto fenced = parse_layout_answer(
      "```json\n{\"hp_bar\": {\"x\": \"0.1\", \"y\": 0.9, \"w\": 0.3, \"h\": 0.03, \"color\": \"Red\"}}\n```");
  EXPECT_EQ(fenced, (HpBarRegion{0.1, 0.9, 0.3, 0.03, HpColor::Red}));

  // The fourth text starts with a valid region and still gives nothing, because a second object
  // follows it: the first readable object is not picked out.
  const char* none[] = {
      R"({"hp_bar":null})",
      "没有找到血条",
      "} backwards {",
      R"({"hp_bar":{"x":0.1,"y":0.9,"w":0.2,"h":0.02,"color":"red"}} {"hp_bar":null})",
      R"({"hp_bar":{"x":0.1,)",
  };
  for (const char* text : none) EXPECT_FALSE(parse_layout_answer(text)) << text;
  // Nesting deep enough to exhaust the stack when the value is copied.
  const std::string deep = "{\"hp_bar\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parse_layout_answer(deep));
}

TEST(LayoutCheck, SizeColourAndSurroundings) {
  // 200 x 100 black picture, a red bar 100 px long over rows 80..83, half full.
  Frame bar = test::solid_frame(200, 100, test::kBlack);
  test::fill_rect(bar, 20, 80, 70, 84, test::kRed);
  // In pixels x 0.1 and w 0.5 of 200 are the columns 20 to 119, and y 0.8 and h 0.04 of 100 the
  // rows 80 to 83. Red covers columns 20 to 69, 50 of 100, hence the fill 0.5.
  const HpBarRegion region{0.1, 0.8, 0.5, 0.04, HpColor::Red};
  const auto ok = check_hp_bar_region(bar, region, HpColor::Red);
  EXPECT_TRUE(ok.ok);
  EXPECT_DOUBLE_EQ(ok.fill, 0.5);
  EXPECT_EQ(ok.reason, "");

  const Frame wall = test::solid_frame(200, 100, test::kRed);
  const auto walled = check_hp_bar_region(wall, region, HpColor::Red);
  EXPECT_FALSE(walled.ok);
  EXPECT_EQ(walled.reason, "周围也是同样的颜色");
  // A refused region still reports the fill that was measured, here the whole of it.
  EXPECT_DOUBLE_EQ(walled.fill, 1.0);

  // Red only above the bar is still a bar.
  Frame above = bar;
  // Rows 0 to 79 turn red while those from 84 on stay black, so one matching side must not bring
  // the refusal seen on the wall.
  test::fill_rect(above, 0, 0, 200, 80, test::kRed);
  EXPECT_TRUE(check_hp_bar_region(above, region, HpColor::Red).ok);

  const Frame grass = test::solid_frame(200, 100, test::kGreen);
  const auto no_red = check_hp_bar_region(grass, region, HpColor::Red);
  EXPECT_FALSE(no_red.ok);
  EXPECT_EQ(no_red.reason, "区域里几乎没有血条颜色");
  EXPECT_EQ(no_red.fill, 0.0);

  // Shape is judged before any pixel is read, even on an empty frame.
  for (const HpBarRegion& r : {HpBarRegion{0.0, 0.8, 0.95, 0.04}, HpBarRegion{0.1, 0.5, 0.5, 0.15},
                               HpBarRegion{0.1, 0.5, 0.0, 0.04}, HpBarRegion{0.1, 0.5, 0.5, 0.0}}) {
    const auto res = check_hp_bar_region(Frame{}, r, HpColor::Red);
    EXPECT_FALSE(res.ok);
    // Too wide, too high, no width, no height. An empty frame measures a fill of 0, so the reason
    // about the colour would show up here if the pixels came first.
    EXPECT_EQ(res.reason, "尺寸不像血条");
  }
}

// x tells the entries apart; with a width of 0.2 it can go up to 0.8 and still read back as valid.
HpBarRegion sample_region(double x) { return HpBarRegion{x, 0.9, 0.2, 0.02, HpColor::Red}; }

TEST(LayoutCacheFile, RoundTripThroughTheFile) {
  TempDir dir;
  const auto path = dir.path() / "layouts.json";
  // The cache remembers the path it was loaded from, since the store below saves there without
  // being told where.
  LayoutCache cache = load_json_object_file(path);
  EXPECT_TRUE(cache.entries().empty());
  EXPECT_FALSE(std::filesystem::exists(path));  // loading never writes
  EXPECT_FALSE(cache.lookup("game", "1920x1080"));

  // The time needs 64 bits and has to come out digit for digit. Game and size are joined by "|" to
  // form the key.
  cache.store("game", "1920x1080", sample_region(0.1), 1700000000123);
  EXPECT_EQ(slurp(path),
            R"({"game|1920x1080":{"at":1700000000123,"layout":{"hp_bar":)"
            R"({"color":"red","h":0.02,"w":0.2,"x":0.1,"y":0.9}}}})");

  const LayoutCache again = load_json_object_file(path);
  EXPECT_EQ(again.lookup("game", "1920x1080"), sample_region(0.1));
  EXPECT_FALSE(again.lookup("game", "1280x720"));
  EXPECT_FALSE(again.lookup("other", "1920x1080"));
}

TEST(LayoutCacheFile, BrokenFilesLoadEmptyAndAreOverwritten) {
  TempDir dir;
  const std::string deep = "{\"a|1x1\":" + std::string(100000, '{') + "}";
  for (const std::string& bytes : {std::string("[]"), std::string(R"({"a|1x1":{}} trailing)"), std::string("not json"),
                                  std::string(), std::string("\"text\""), deep}) {
    const auto path = dir.write("layouts.json", bytes);
    LayoutCache cache = load_json_object_file(path);
    EXPECT_TRUE(cache.entries().empty()) << bytes;
    // Loading leaves the broken bytes alone; the store that follows replaces them with a file that
    // loads again.
    EXPECT_EQ(slurp(path), bytes);
    cache.store("g", "8x8", sample_region(0.3), 5);
    EXPECT_EQ(load_json_object_file(path).lookup("g", "8x8"), sample_region(0.3)) << bytes;
  }
  // Trailing white space is fine; entries that no longer read are ignored but kept.
  const auto path = dir.write("layouts.json",
                              "{\"g|8x8\":{\"at\":1,\"layout\":{\"hp_bar\":{\"x\":2}}},\"h|8x8\":3} \r\n\t");
  LayoutCache cache = load_json_object_file(path);
  // Both entries are counted although neither can be looked up: x is 2 in the one, the other is a
  // plain number. The cache keeps the raw JSON and judges an entry only at lookup, so a store
  // writes them back and the file ends with three.
  EXPECT_EQ(cache.entries().size(), 2u);
  EXPECT_FALSE(cache.lookup("g", "8x8"));
  EXPECT_FALSE(cache.lookup("h", "8x8"));
  cache.store("k", "8x8", sample_region(0.3), 5);
  EXPECT_EQ(load_json_object_file(path).entries().size(), 3u);
}

TEST(LayoutCacheFile, FailedSaveKeepsTheEntryInMemory) {
  TempDir dir;
  // The test does not create this folder. store must neither throw nor drop the entry when it
  // cannot write.
  LayoutCache cache(dir.path() / "missing-folder" / "layouts.json");
  cache.store("g", "8x8", sample_region(0.3), 5);
  EXPECT_EQ(cache.lookup("g", "8x8"), sample_region(0.3));
  // Built without a path: the entry lives in memory alone.
  LayoutCache memory_only;
  memory_only.store("g", "8x8", sample_region(0.3), 5);
  EXPECT_EQ(memory_only.lookup("g", "8x8"), sample_region(0.3));
}

TEST(LayoutCacheFile, KeepsTheNewest200) {
  TempDir dir;
  const auto path = dir.path() / "layouts.json";
  LayoutCache cache(path);
  // Filled in memory: one save per entry would only cost time.
  const json layout = {{"hp_bar", hp_bar_to_json(sample_region(0.1))}};
  // Writing through entries() goes past the limit and the save; the trimming happens in store. The
  // times run from 1000 to 1197, newer than any set later in this test.
  for (int i = 0; i < 198; ++i) cache.entries()["game" + std::to_string(i) + "|8x8"] = {{"at", 1000 + i}, {"layout", layout}};
  cache.entries()["b|8x8"] = json{{"at", 0}};
  cache.entries()["a|8x8"] = json{{"at", 0}};
  // The 201st entry pushes out the oldest; a tie goes by key.
  cache.store("new", "8x8", sample_region(0.2), 1);
  LayoutCache loaded = load_json_object_file(path);
  // 198 games, a, b and new make 201. a and b share the time 0, so one of them goes, and it is a,
  // the first by key.
  EXPECT_EQ(loaded.entries().size(), 200u);
  EXPECT_FALSE(loaded.entries().contains("a|8x8"));
  EXPECT_TRUE(loaded.entries().contains("b|8x8"));

  // Entries without a readable time count as 0.
  cache.entries()["zz|8x8"] = json{{"at", "later"}};
  cache.entries()["c|8x8"] = 7;
  // 3.5 is not a whole number and counts as 0. Taken as 3.5 it would outlive new and newer, whose
  // times are 1 and 2.
  cache.entries()["d|8x8"] = json{{"at", 3.5}};
  cache.store("newer", "8x8", sample_region(0.2), 2);
  loaded = load_json_object_file(path);
  EXPECT_EQ(loaded.entries().size(), 200u);
  // b, c, d and zz all count as 0 and are the four to go, which leaves the 198 games, new and
  // newer: 200 again.
  for (const char* gone : {"b|8x8", "c|8x8", "d|8x8", "zz|8x8"}) EXPECT_FALSE(loaded.entries().contains(gone)) << gone;
  for (const char* kept : {"new|8x8", "newer|8x8", "game0|8x8"}) EXPECT_TRUE(loaded.entries().contains(kept)) << kept;
}

}  // namespace
}  // namespace cv
