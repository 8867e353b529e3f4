// The shell's interface object as pages see it (window.__CV_SHELL__): invoke
// a command, listen to events, drag the window; plus native alert/confirm.
// Injected into every page of the program before its own scripts.
#pragma once

#include <string_view>

namespace cv {

// Names of the script message handlers the page interface posts to.
inline constexpr std::string_view kInvokeHandler = "cv_invoke";
inline constexpr std::string_view kSendHandler = "cv_send";
inline constexpr std::string_view kShellHandler = "cv_shell";

std::string_view page_interface_script();

}  // namespace cv
