/*
 * Counts X errors in a thread-local total that is never reset, through one process-wide handler
 * installed before the first connection opened here.
 */
#include "platform/linux/x11_errors.h"

#include <mutex>

namespace cv {
namespace {

thread_local unsigned long t_errors = 0;

int record_error(Display*, XErrorEvent*) {
  ++t_errors;
  return 0;
}

}  // namespace

Display* open_own_display() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(record_error); });
  return XOpenDisplay(nullptr);
}

unsigned long x11_error_count() { return t_errors; }

void init_x11_threads() { XInitThreads(); }

}  // namespace cv
