// The real program beside an XEmbed tray (trayer), as icewm's, fluxbox's or
// i3bar's are: its icon is embedded and the start prints no GTK complaint.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Before the X headers: Xlib defines Status as a macro.
#include "support/overlay_program.h"
#include "support/program.h"
#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace cv {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A tray panel at the bottom right of the screen, until the test ends.
struct Tray {
  pid_t pid = -1;
  explicit Tray(Display* d) {
    pid = x_server_detail::spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                                  "120", "--height", "24", "--SetDockType", "true"});
    const Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str(), False);
    for (int i = 0; i < 600 && pid > 0 && XGetSelectionOwner(d, selection) == 0; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (XGetSelectionOwner(d, selection) == 0) ready = false;
  }
  ~Tray() { x_server_detail::stop(pid); }
  bool ready = true;
};

// A viewable window of that process inside another one (a tray's socket)
// that speaks XEmbed.
bool icon_embedded(Display* d, Window w, pid_t pid) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return false;
  bool found = false;
  const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
  const Atom xembed = XInternAtom(d, "_XEMBED_INFO", False);
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (w != root && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) {
      Atom type;
      int format;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      long owner = -1;
      if (XGetWindowProperty(d, kids[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
              Success &&
          data != nullptr) {
        if (items == 1) owner = *reinterpret_cast<long*>(data);
        XFree(data);
      }
      data = nullptr;
      const bool speaks = XGetWindowProperty(d, kids[i], xembed, 0, 2, False, AnyPropertyType, &type, &format, &items,
                                             &after, &data) == Success &&
                          items > 0;
      if (data) XFree(data);
      found = owner == pid && speaks;
    }
    if (!found) found = icon_embedded(d, kids[i], pid);
  }
  if (kids) XFree(kids);
  return found;
}

TEST(TrayProgram, AStartBesideAnXEmbedTrayPrintsNoGtkComplaint) {
  Running r;
  SKIP_WITHOUT_DESKTOP(r);
  ASSERT_TRUE(r.open());
  Tray tray(r.d);
  if (tray.pid <= 0) GTEST_SKIP() << "trayer did not start (is it installed?)";
  ASSERT_TRUE(tray.ready) << "trayer took no tray selection";
  ASSERT_TRUE(r.start());
  std::string why;
  const auto shown = r.card_shown(&why);
  ASSERT_TRUE(shown) << why;

  bool embedded = false;
  for (int i = 0; i < 300 && !(embedded = [&] {
         const IgnoreXErrors gone_windows(r.d);
         return icon_embedded(r.d, DefaultRootWindow(r.d), r.program.pid());
       }());
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(embedded) << "the tray icon was never embedded\n" << r.program.output();
  // A key after the embedding: once the overlay has hidden, the program has
  // handled every X event before it, the tray's map of the icon among them.
  press_toggle(r.d);
  bool hidden = false;
  for (int i = 0; i < 100 && !(hidden = !find_overlay(r.d, r.program.pid())); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(hidden) << "Alt+H did not hide the overlay";
  const std::string out = r.program.output();
  EXPECT_EQ(out.find("-CRITICAL"), std::string::npos) << out;
  EXPECT_EQ(out.find("Gtk-WARNING"), std::string::npos) << out;
}

}  // namespace
}  // namespace cv
