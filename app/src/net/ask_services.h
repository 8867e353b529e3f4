// Puts the real model client, own-server client and screen capture into the
// shared state, where the engine's tasks look for them, and lets the own
// server's client tell the pages of a login it dropped.
#pragma once

#include "engine/shared.h"

namespace cv {

// Needs shared.settings, shared.backend and shared.http for the two network
// services; whichever is missing leaves its service unset. The capture is
// always set.
void install_ask_services(Shared& shared);

}  // namespace cv
