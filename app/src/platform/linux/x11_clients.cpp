/*
 * Walks the X window tree both ways: down from a root child to the window carrying WM_STATE, and
 * up from a window to its root child. The managed test and the search for the topmost client build
 * on the downward walk. Nothing is cached, so each call queries the server again.
 */
#include "platform/linux/x11_clients.h"

namespace cv {

namespace {

constexpr int kClientDepth = 3;

::Window find_client(Display* d, ::Window w, Atom wm_state, int depth) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of 0 fetches no value: the returned type alone tells whether the property exists,
  // None meaning absent.
  if (XGetWindowProperty(d, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success) {
    if (data != nullptr) XFree(data);
    if (type != None) return w;
  }
  if (depth == 0) return None;
  ::Window root = 0, parent = 0;
  ::Window* kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return None;
  ::Window found = None;
  for (unsigned i = 0; i < count && found == None; ++i) found = find_client(d, kids[i], wm_state, depth - 1);
  if (kids != nullptr) XFree(kids);
  return found;
}

}  // namespace

::Window client_window(Display* d, ::Window top, Atom wm_state) { return find_client(d, top, wm_state, kClientDepth); }

::Window top_level_of(Display* d, ::Window w) {
  // Starting from the root itself also ends in None, as its parent is None.
  for (int depth = 0; depth < 8 && w != None; ++depth) {
    ::Window root = 0, parent = 0;
    ::Window* kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return None;
    if (kids != nullptr) XFree(kids);
    if (parent == root) return w;
    w = parent;
  }
  return None;
}

bool is_managed(Display* d, ::Window w, Atom wm_state) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable || a.c_class != InputOutput) return false;
  // The tree is searched only for override-redirect windows.
  return !a.override_redirect || client_window(d, w, wm_state) != None;
}

::Window topmost_client(Display* d, ::Window self) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  ::Window root = 0, parent = 0;
  ::Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return None;
  ::Window found = None;
  // Children come bottom first, so with n = 3 the body sees 2, 1, 0.
  for (unsigned i = n; i-- > 0 && found == None;) {
    if (kids[i] == self || !is_managed(d, kids[i], wm_state)) continue;
    const ::Window client = client_window(d, kids[i], wm_state);
    found = client != None ? client : kids[i];
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

}  // namespace cv
