#pragma once

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace cv {

// Names the calling thread for ps and top. Linux keeps 15 bytes of a name and
// refuses a longer one outright, so the name is cut to fit rather than lost.
inline void name_this_thread(const char* name) {
  const std::string fit(name, std::min<size_t>(std::strlen(name), 15));
  pthread_setname_np(pthread_self(), fit.c_str());
}

}  // namespace cv
