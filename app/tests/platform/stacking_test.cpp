// The overlay's stacking on a real X server with no window manager: the test
// itself plays the manager's frames and the unmanaged windows (lockers,
// menus) of other programs.
#include "platform/linux/stacking.h"

#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gtk_pump.h"
#include "support/x_desktop.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// What a window manager leaves on a client it manages.
void set_wm_state(Display* d, Window w) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  long state[2] = {1 /* NormalState */, 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
}

Window make_window(Display* d, Window parent, bool override_redirect, int x, int y, int w, int h) {
  XSetWindowAttributes wa{};
  wa.override_redirect = override_redirect;
  wa.background_pixel = 0x808080;
  return XCreateWindow(d, parent, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                       CWOverrideRedirect | CWBackPixel, &wa);
}

// A managed top-level as some window manager leaves it: `depth` windows
// down from the root child lies the client carrying WM_STATE (0: the root
// child itself); without_state: a plain top-level nobody framed.
struct ManagedKind {
  const char* name;
  bool override_redirect;
  int depth;
  bool without_state = false;
};

Window make_managed(Display* d, const ManagedKind& k) {
  const Window top = make_window(d, DefaultRootWindow(d), k.override_redirect, 0, 0, 640, 480);
  Window inner = top;
  for (int i = 0; i < k.depth; ++i) {
    inner = make_window(d, inner, false, 0, i == 0 ? 20 : 0, 640, 460);
    XMapWindow(d, inner);
  }
  if (!k.without_state) set_wm_state(d, inner);
  return top;
}

// An unmanaged window of another program, above everything it covers.
struct UnmanagedKind {
  const char* name;
  bool with_child;
};

Window make_unmanaged(Display* d, const UnmanagedKind& k) {
  const Window w = make_window(d, DefaultRootWindow(d), true, 0, 0, 1280, 800);
  if (k.with_child) XMapWindow(d, make_window(d, w, false, 4, 4, 200, 20));
  return w;
}

std::vector<Window> stacking_order(Display* d) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) out.assign(kids, kids + n);
  if (kids != nullptr) XFree(kids);
  return out;
}

long position(const std::vector<Window>& order, Window w) {
  const auto it = std::find(order.begin(), order.end(), w);
  return it == order.end() ? -1 : it - order.begin();
}

using test::pump_until;

TEST(OverlayStacking, GoesJustAboveTheTopmostManagedWindowAndStaysBelowOtherUnmanagedOnes) {
  test::XDesktop x{test::XDesktopOptions{}};
  if (!x.ok()) GTEST_SKIP() << "Xvfb could not start: " << x.why();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  GtkWidget* overlay = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(overlay), 380, 640);
  gtk_widget_realize(overlay);
  set_unmanaged(overlay);
  gtk_widget_show(overlay);
  int raised = 0;
  int looked = 0;
  watch_root_stacking([&] {
    ++looked;
    raised += raise_over_managed(overlay) ? 1 : 0;
  });
  const Window self = gdk_x11_window_get_xid(gtk_widget_get_window(overlay));

  // The other clients: a window manager's frames, a locker, a menu.
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  ASSERT_TRUE(test::pump_until_viewable(d, self, 10s));

  const ManagedKind managed[] = {
      {"an override-redirect frame holding its client (i3)", true, 1},
      {"an override-redirect frame with a container around the client (icewm)", true, 2},
      {"a frame holding its client (openbox, xfwm4)", false, 1},
      {"a managed window without a frame", true, 0},
      {"a top-level no manager framed", false, 0, true},
  };
  const UnmanagedKind unmanaged[] = {{"a locker", false}, {"a menu with an entry", true}};
  for (const ManagedKind& m : managed) {
    for (const UnmanagedKind& u : unmanaged) {
      SCOPED_TRACE(std::string(m.name) + " under " + u.name);
      // Created in this order, each above the one before: the frame is
      // below the locker, mapped after it.
      const Window frame = make_managed(d, m);
      const Window locker = make_unmanaged(d, u);
      XMapRaised(d, locker);
      XSync(d, False);
      // The locker alone does not call the overlay up.
      const int before = raised;
      pump_until([&] { return raised > before; }, 300ms);
      {
        const auto order = stacking_order(d);
        EXPECT_GT(position(order, locker), position(order, self)) << "the overlay rose above an unmanaged window";
      }
      XMapWindow(d, frame);
      XSync(d, False);
      const bool above = pump_until(
          [&] {
            const auto order = stacking_order(d);
            return position(order, self) > position(order, frame);
          },
          10s);
      EXPECT_TRUE(above) << "the overlay stayed under the managed window";
      const auto order = stacking_order(d);
      EXPECT_EQ(position(order, self), position(order, frame) + 1) << "not just above the managed window";
      EXPECT_GT(position(order, locker), position(order, self)) << "the overlay went above " << u.name;
      XDestroyWindow(d, locker);
      XDestroyWindow(d, frame);
      XSync(d, False);
    }
  }

  // A frame mapped before, below the overlay, that the manager raises (the
  // user clicked the game): no map this time, only the restack.
  for (const ManagedKind& m : managed) {
    SCOPED_TRACE(std::string(m.name) + " raised");
    const Window frame = make_managed(d, m);
    XMapWindow(d, frame);
    XSync(d, False);
    ASSERT_TRUE(pump_until([&] { return position(stacking_order(d), self) > position(stacking_order(d), frame); }, 10s));
    XRaiseWindow(d, frame);
    XSync(d, False);
    const bool back = pump_until(
        [&] {
          const auto order = stacking_order(d);
          return position(order, self) == position(order, frame) + 1;
        },
        10s);
    EXPECT_TRUE(back) << "the raised frame stayed over the overlay";
    XDestroyWindow(d, frame);
    XSync(d, False);
  }

  // The keyring's password prompt, mapped in its frame over the game: the
  // overlay stays beneath it. Openbox maps the frame before it marks the
  // client with WM_STATE, so the first look may find no mark yet.
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "a prompt already marked" : "a prompt not marked yet");
    const Window game = make_managed(d, managed[2]);
    XMapWindow(d, game);
    XSync(d, False);
    ASSERT_TRUE(pump_until([&] { return position(stacking_order(d), self) == position(stacking_order(d), game) + 1; },
                           10s));
    const Window frame = make_window(d, DefaultRootWindow(d), false, 100, 100, 300, 200);
    const Window client = make_window(d, frame, false, 0, 20, 300, 180);
    char name[] = "gcr-prompter";
    char type[] = "Gcr-prompter";
    XClassHint hint{name, type};
    XSetClassHint(d, client, &hint);
    XMapWindow(d, client);
    if (marked) set_wm_state(d, client);
    const int before = looked;
    XMapWindow(d, frame);
    XSync(d, False);
    ASSERT_TRUE(pump_until([&] { return looked > before; }, 10s)) << "the overlay never looked at the prompt";
    pump_until([] { return false; }, 200ms);
    EXPECT_GT(position(stacking_order(d), frame), position(stacking_order(d), self)) << "the overlay went over it";
    // The user clicks the game: the manager raises it, under the prompt it
    // keeps above.
    set_wm_state(d, client);
    XWindowChanges c{};
    c.sibling = frame;
    c.stack_mode = Below;
    XConfigureWindow(d, game, CWSibling | CWStackMode, &c);
    XSync(d, False);
    ASSERT_TRUE(pump_until([&] { return position(stacking_order(d), self) > position(stacking_order(d), game); }, 10s));
    pump_until([] { return false; }, 200ms);
    EXPECT_GT(position(stacking_order(d), frame), position(stacking_order(d), self))
        << "after the game rose, the overlay went over the prompt";
    XDestroyWindow(d, frame);
    XDestroyWindow(d, game);
    XSync(d, False);
  }

  // Shown again or presented while a menu or a locker is over the game: just
  // above the game, below the menu, never first to the top.
  for (const UnmanagedKind& u : unmanaged) {
    SCOPED_TRACE(std::string("shown under ") + u.name);
    gtk_widget_hide(overlay);
    const Window game = make_managed(d, managed[2]);
    XMapWindow(d, game);
    const Window menu = make_unmanaged(d, u);
    XMapRaised(d, menu);
    XSync(d, False);
    // No restack the server reports from here on puts the overlay right on
    // the menu, the top (a raise undone at once would).
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    bool over_menu = false;
    auto watch = [&] {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ConfigureNotify && e.xconfigure.window == self && e.xconfigure.above == menu) over_menu = true;
      }
    };
    for (int round = 0; round < 2; ++round) {
      if (round == 0) {
        gtk_widget_show(overlay);
      } else {
        gtk_window_present(GTK_WINDOW(overlay));
      }
      ASSERT_TRUE(pump_until(
          [&] {
            XWindowAttributes a;
            watch();
            return XGetWindowAttributes(d, self, &a) && a.map_state == IsViewable;
          },
          10s));
      pump_until([&] { return watch(), false; }, 200ms);
      const auto order = stacking_order(d);
      EXPECT_EQ(position(order, self), position(order, game) + 1) << (round == 0 ? "shown" : "presented");
      EXPECT_GT(position(order, menu), position(order, self)) << (round == 0 ? "shown" : "presented");
      EXPECT_FALSE(over_menu) << (round == 0 ? "shown" : "presented") << " above " << u.name << " for a moment";
    }
    XSelectInput(d, DefaultRootWindow(d), NoEventMask);
    XDestroyWindow(d, menu);
    XDestroyWindow(d, game);
    XSync(d, False);
  }

  // A window of ours the user works in (the settings window, a file chooser,
  // the chooser's "replace?" question, an error box over that) has the
  // overlay just beneath it while the manager names it active. Managers
  // that find it on top already only change _NET_ACTIVE_WINDOW: that alone
  // moves the overlay, and moves it back when another window is active.
  {
    const Atom net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const auto set_active = [&](Window w) {
      XChangeProperty(d, DefaultRootWindow(d), net_active, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&w), 1);
      XSync(d, False);
    };
    GtkWidget* own = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(own), 400, 300);
    keep_kept_beneath_while_active(own);
    gtk_widget_show(own);
    const Window own_xid = gdk_x11_window_get_xid(gtk_widget_get_window(own));
    ASSERT_TRUE(pump_until(
        [&] {
          XWindowAttributes a;
          return XGetWindowAttributes(d, own_xid, &a) && a.map_state == IsViewable;
        },
        10s));
    set_wm_state(d, own_xid);
    const char* const kinds[] = {"the window itself", "its dialog's question", "an error box over that question"};
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(kinds[depth]);
      std::vector<Window> chain;
      Window active = own_xid;
      for (int i = 0; i < depth; ++i) {
        const Window w = make_window(d, DefaultRootWindow(d), false, 100, 100, 300, 200);
        set_wm_state(d, w);
        XSetTransientForHint(d, w, active);
        XMapRaised(d, w);
        chain.push_back(w);
        active = w;
      }
      XRaiseWindow(d, active);
      XSync(d, False);
      ASSERT_TRUE(pump_until(
          [&] {
            const auto order = stacking_order(d);
            return position(order, self) == position(order, active) + 1;
          },
          10s));
      set_active(active);
      const bool beneath = pump_until(
          [&] {
            const auto order = stacking_order(d);
            return position(order, self) + 1 == position(order, active);
          },
          10s);
      EXPECT_TRUE(beneath) << "the overlay stayed over the active window";
      set_active(None);
      const bool over = pump_until(
          [&] {
            const auto order = stacking_order(d);
            return position(order, self) == position(order, active) + 1;
          },
          10s);
      EXPECT_TRUE(over) << "the overlay stayed beneath a window no longer active";
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) XDestroyWindow(d, *it);
      XSync(d, False);
    }
    gtk_widget_destroy(own);
  }

  // Unmanaged windows above it only: it stays where it is.
  const Window tooltip = make_unmanaged(d, {"a tooltip", false});
  XMapRaised(d, tooltip);
  XSync(d, False);
  ASSERT_TRUE(pump_until([&] { return position(stacking_order(d), tooltip) > position(stacking_order(d), self); }, 5s));
  EXPECT_FALSE(raise_over_managed(overlay));

  // The program's other windows (the settings window brought forward) are
  // raised as GTK asks: to the very top, over the overlay and the tooltip.
  {
    GtkWidget* settings = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(settings), 400, 300);
    gtk_widget_show(settings);
    const Window own = gdk_x11_window_get_xid(gtk_widget_get_window(settings));
    ASSERT_TRUE(pump_until(
        [&] {
          XWindowAttributes a;
          return XGetWindowAttributes(d, own, &a) && a.map_state == IsViewable;
        },
        10s));
    const Window game = make_managed(d, managed[2]);
    XMapWindow(d, game);
    XSync(d, False);
    ASSERT_TRUE(pump_until([&] { return position(stacking_order(d), own) < position(stacking_order(d), game); }, 5s));
    gtk_window_present(GTK_WINDOW(settings));
    const bool on_top = pump_until(
        [&] {
          const auto order = stacking_order(d);
          return position(order, own) == static_cast<long>(order.size()) - 1;
        },
        5s);
    EXPECT_TRUE(on_top) << "presented, the settings window stayed under the game";
    XDestroyWindow(d, game);
    XSync(d, False);
    gtk_widget_destroy(settings);
  }

  XCloseDisplay(d);
  gtk_widget_destroy(overlay);
  gdk_display_close(gdk_display_get_default());  // before the X server goes
}

}  // namespace
}  // namespace cv
