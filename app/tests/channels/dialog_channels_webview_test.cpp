// The two channels that ask the user through a native file dialog, with the
// real GTK chooser on a private X server: the call waits on its own thread
// while the dialog runs on the main loop, and the test answers the dialog as
// a user would, by picking a path or cancelling.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "channels/dispatcher.h"
#include "engine/engine_fixture.h"
#include "platform/linux/stacking.h"
#include "shell/app_fixture.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;

// The file chooser on the screen, if one is.
GtkWidget* open_chooser() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

std::string chosen(GtkFileChooser* chooser) {
  char* f = gtk_file_chooser_get_filename(chooser);
  std::string out = f != nullptr ? f : "";
  g_free(f);
  return out;
}

// What the test does with the dialog: a path to choose, or none to cancel.
struct Answer {
  std::optional<std::filesystem::path> path;
};

struct Seen {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string filter;
  std::string name;  // the file name a save dialog offers
  int replace_asked = 0;  // times the chooser asked whether to replace a file
};

// The chooser's question whether to replace a file, when it shows.
GtkWidget* open_replace_question() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

class DialogChannels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The chooser would start a session bus of its own on the display
    // (autolaunch), which takes the test down with it when the display ends.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    static test::TestAssets assets;
    std::string why;
    app_ = test::test_app(&assets, &why);
    if (app_ == nullptr) GTEST_SKIP() << "no display: " << why;
  }

  // Runs the call on a thread of its own and answers the dialog it opens.
  // The dialog runs a loop of its own inside the main loop, so the answer
  // comes from a timer that loop dispatches.
  Result<Json> call_through_dialog(test::World& w, const std::string& channel, const Answer& answer,
                                   Seen* seen = nullptr) {
    struct Driver {
      Answer answer;
      Seen* seen;
      GtkWidget* dlg = nullptr;
      bool typed = false;
      bool done = false;
    } drv{answer, seen};
    const guint timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Driver*>(data);
          if (d->done) return G_SOURCE_CONTINUE;
          if (d->dlg == nullptr && (d->dlg = open_chooser()) == nullptr) return G_SOURCE_CONTINUE;
          auto* chooser = GTK_FILE_CHOOSER(d->dlg);
          if (d->seen != nullptr && d->seen->title.empty()) {
            d->seen->title = gtk_window_get_title(GTK_WINDOW(d->dlg));
            d->seen->action = gtk_file_chooser_get_action(chooser);
            GtkFileFilter* f = gtk_file_chooser_get_filter(chooser);
            const char* name = f != nullptr ? gtk_file_filter_get_name(f) : nullptr;
            d->seen->filter = name != nullptr ? name : "";
            if (d->seen->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
              char* offered = gtk_file_chooser_get_current_name(chooser);
              d->seen->name = offered != nullptr ? offered : "";
              g_free(offered);
            }
          }
          if (!d->answer.path) {
            d->done = true;
            gtk_dialog_response(GTK_DIALOG(d->dlg), GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
          }
          if (!d->typed) {
            // The path as the user would pick it in the chooser; a save
            // dialog takes a name that does not exist yet only this way.
            if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
              gtk_file_chooser_set_current_folder(chooser, d->answer.path->parent_path().c_str());
              gtk_file_chooser_set_current_name(chooser, d->answer.path->filename().c_str());
            } else {
              gtk_file_chooser_set_filename(chooser, d->answer.path->c_str());
            }
            d->typed = true;
            return G_SOURCE_CONTINUE;
          }
          // The chooser takes a path once it has read the folder.
          if (chosen(chooser) != d->answer.path->string()) return G_SOURCE_CONTINUE;
          d->done = true;
          gtk_dialog_response(GTK_DIALOG(d->dlg), GTK_RESPONSE_ACCEPT);
          return G_SOURCE_CONTINUE;
        },
        &drv);
    // The user answers "replace". The chooser asks it in a loop of its own,
    // run from inside the timer above, so a second timer answers.
    const guint replace_timer = g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Driver*>(data);
          GtkWidget* q = open_replace_question();
          if (q == nullptr) return G_SOURCE_CONTINUE;
          if (d->seen != nullptr) ++d->seen->replace_asked;
          gtk_dialog_response(GTK_DIALOG(q), GTK_RESPONSE_ACCEPT);
          return G_SOURCE_CONTINUE;
        },
        &drv);
    auto pending = std::async(std::launch::async, [&] { return dispatch_invoke(app_, w.shared, channel, Json::array()); });
    const bool ended = test::pump_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 15s);
    g_source_remove(timer);
    g_source_remove(replace_timer);
    if (!ended) {
      // Leave no dialog waiting behind the test.
      if (drv.dlg != nullptr) gtk_dialog_response(GTK_DIALOG(drv.dlg), GTK_RESPONSE_CANCEL);
      ADD_FAILURE() << "the call did not end; dialog " << (drv.dlg != nullptr ? "open" : "never opened")
                    << ", path taken " << drv.typed;
    }
    EXPECT_TRUE(drv.done) << "the dialog was not answered";
    return pending.get();
  }

  App* app_ = nullptr;
};

TEST_F(DialogChannels, PickFileAnswersTheChosenPathOrNullWhenCancelled) {
  test::World w;
  const auto log = w.dir.write("logs/Power.log", "D 00:00:00.0000000 GameState.DebugPrintPower() - CREATE_GAME\n");

  Seen seen;
  auto picked = call_through_dialog(w, "replay:pick-file", Answer{log}, &seen);
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(*picked, Json(log.string()));
  EXPECT_EQ(seen.title, "选择 Power.log");
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(seen.filter, "炉石日志");

  auto cancelled = call_through_dialog(w, "replay:pick-file", Answer{});
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null()) << cancelled->dump();
}

// The card is kept above every window but the one the user works in: while
// a chooser is the manager's active window the card lies beneath it, so it
// never covers the chooser's buttons. The test plays the window manager,
// which maps a new window already active: no restack comes after that.
TEST_F(DialogChannels, TheCardLiesBeneathTheChooserWhileItIsActive) {
  test::World w;
  GtkWidget* card = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(card), 355, 58);
  gtk_widget_realize(card);
  set_unmanaged(card);
  gtk_widget_show(card);
  watch_root_stacking([card] { raise_over_managed(card); });
  Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window self = gdk_x11_window_get_xid(gtk_widget_get_window(card));

  struct Driver {
    Display* d;
    Window self;
    Window chooser = 0;
    bool beneath = false;
    std::chrono::steady_clock::time_point give_up;
    bool done = false;
  } drv{d, self};
  drv.give_up = std::chrono::steady_clock::now() + 10s;
  const guint timer = g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        auto* v = static_cast<Driver*>(data);
        if (v->done) return G_SOURCE_CONTINUE;
        GtkWidget* dlg = open_chooser();
        if (dlg == nullptr || !gtk_widget_get_mapped(dlg)) return G_SOURCE_CONTINUE;
        if (v->chooser == 0) {
          v->chooser = gdk_x11_window_get_xid(gtk_widget_get_window(dlg));
          const Atom wm_state = XInternAtom(v->d, "WM_STATE", False);
          long state[2] = {1, 0};
          XChangeProperty(v->d, v->chooser, wm_state, wm_state, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(state), 2);
          XChangeProperty(v->d, DefaultRootWindow(v->d), XInternAtom(v->d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                          32, PropModeReplace, reinterpret_cast<unsigned char*>(&v->chooser), 1);
          XFlush(v->d);
        }
        Window root = 0, parent = 0;
        Window* kids = nullptr;
        unsigned n = 0;
        long at_card = -1, at_chooser = -1;
        if (XQueryTree(v->d, DefaultRootWindow(v->d), &root, &parent, &kids, &n)) {
          for (unsigned i = 0; i < n; ++i) {
            if (kids[i] == v->self) at_card = i;
            if (kids[i] == v->chooser) at_chooser = i;
          }
          XFree(kids);
        }
        v->beneath = at_card >= 0 && at_card + 1 == at_chooser;
        if (!v->beneath && std::chrono::steady_clock::now() < v->give_up) return G_SOURCE_CONTINUE;
        v->done = true;
        gtk_dialog_response(GTK_DIALOG(dlg), GTK_RESPONSE_CANCEL);
        return G_SOURCE_CONTINUE;
      },
      &drv);
  auto pending = std::async(std::launch::async, [&] { return dispatch_invoke(app_, w.shared, "replay:pick-file", Json::array()); });
  const bool ended = test::pump_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 20s);
  g_source_remove(timer);
  watch_root_stacking({});
  ASSERT_TRUE(ended) << "the chooser was not answered";
  EXPECT_NE(drv.chooser, 0u) << "no chooser opened";
  EXPECT_TRUE(drv.beneath) << "the card stayed over the active chooser";
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  gtk_widget_destroy(card);
}

TEST_F(DialogChannels, PickDirSavesAGameFolderAndOnlyThat) {
  test::World w;
  test::GameEnv env(w);
  test::RunningEngine engine(w, false);
  auto before = dispatch_invoke(app_, w.shared, "hs:status", Json::array());
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_TRUE(before->at("installDir").is_null()) << before->dump();

  // Cancelled: the status as it stands, nothing saved or announced.
  Seen seen;
  auto cancelled = call_through_dialog(w, "hs:pick-dir", Answer{}, &seen);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled, *before);
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(seen.title, "选择炉石安装目录（包含 Hearthstone.exe 的文件夹）");

  // A folder without the game: the status with the error, hsPath untouched.
  const auto empty = w.dir.path() / "not-the-game";
  std::filesystem::create_directories(empty);
  auto wrong = call_through_dialog(w, "hs:pick-dir", Answer{empty});
  ASSERT_TRUE(wrong.ok()) << wrong.error();
  EXPECT_EQ(wrong->value("error", ""), "这个目录里没有 Hearthstone.exe") << wrong->dump();
  EXPECT_TRUE(wrong->at("installDir").is_null()) << wrong->dump();
  EXPECT_TRUE(w.events->payloads("cv:settings").empty());
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    EXPECT_EQ(w.shared->settings->store.data.hsPath, "");
  }

  // The game's folder, somewhere the search would not look by itself.
  const auto game = w.dir.path() / "games" / "HS";
  std::filesystem::create_directories(game);
  std::ofstream(game / "Hearthstone.exe") << "MZ";
  auto right = call_through_dialog(w, "hs:pick-dir", Answer{game});
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_FALSE(right->contains("error")) << right->dump();
  EXPECT_EQ(right->at("installDir"), Json(game.string())) << right->dump();
  for (const char* k : {"latestLog", "logConfig"}) EXPECT_TRUE(right->contains(k)) << k;
  {
    std::lock_guard<std::mutex> lock(w.shared->settings->mu);
    EXPECT_EQ(w.shared->settings->store.data.hsPath, game.string());
  }
  const auto announced = w.events->payloads("cv:settings");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(Json::parse(announced[0]).value("hsPath", ""), game.string());
  // The engine holds the new folder from now on.
  auto after = dispatch_invoke(app_, w.shared, "hs:status", Json::array());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->at("installDir"), Json(game.string()));
}

TEST_F(DialogChannels, LogExportWritesTheRingWithLfOrSaysWhyNot) {
  test::World w;
  for (const char* line : {"第一行", "第二行", "第三行"}) w.shared->log->log(line);
  const auto lines = w.shared->log->lines();
  ASSERT_EQ(lines.size(), 3u);

  // Cancelled: no file, and no error either.
  Seen seen;
  auto cancelled = call_through_dialog(w, "log:export", Answer{}, &seen);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled, (Json{{"ok", false}}));
  EXPECT_EQ(seen.title, "导出运行日志");
  EXPECT_EQ(seen.action, GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(seen.filter, "日志");
  EXPECT_TRUE(std::regex_match(seen.name, std::regex(R"(corvenna-\d{4}(-\d\d){5}\.log)"))) << seen.name;

  // Chosen: the lines oldest first, one LF between them and none after the
  // last; a longer file there before is replaced whole, no tail of it left.
  const auto file = w.dir.path() / "exports" / "run.log";
  std::filesystem::create_directories(file.parent_path());
  w.dir.write("exports/run.log", std::string(200, 'x'));
  Seen over;
  auto written = call_through_dialog(w, "log:export", Answer{file}, &over);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(over.replace_asked, 1);
  EXPECT_EQ(*written, (Json{{"file", file.string()}, {"ok", true}}));
  EXPECT_EQ(slurp(file), lines[0] + "\n" + lines[1] + "\n" + lines[2]);

  // A folder that refuses the file: the call says why in words the user can
  // act on, with the system's own after them.
  // Root may write anywhere a mode allows, but not into sysfs.
  std::filesystem::path refused = w.dir.path() / "locked" / "run.log";
  if (::geteuid() == 0) {
    refused = "/sys/corvenna-export.log";
  } else {
    std::filesystem::create_directories(refused.parent_path());
    std::filesystem::permissions(refused.parent_path(), std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_exec);
  }
  const int fd = ::open(refused.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_LT(fd, 0) << refused << " can be written here";
  const int err = errno;
  const std::string why = std::generic_category().message(err);
  auto failed = call_through_dialog(w, "log:export", Answer{refused});
  ASSERT_FALSE(failed.ok()) << failed->dump();
  if (err == EACCES) EXPECT_EQ(failed.error(), "没有权限写入这个位置（" + why + "）");
  EXPECT_TRUE(failed.error().size() > why.size() + 6 && failed.error().ends_with("（" + why + "）")) << failed.error();
}

}  // namespace
}  // namespace cv
