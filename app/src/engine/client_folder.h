// The folder the running game client runs from, as the install.
#pragma once

#include <string>

namespace cv {

struct Engine;

// Takes the folder of client_path (the path the client's process runs, as
// the process list names it) as the install when it holds the game, in the
// Wine prefix of the folder in hand, of the stored one or of the
// environment; true when it did or already had it. An updated client may
// run from a new folder while the old one still holds Hearthstone.exe.
bool follow_running_client(Engine& e, const std::string& client_path);

}  // namespace cv
