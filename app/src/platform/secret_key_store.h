// The per-user key of the secret protector, kept by the desktop's keyring so
// that it never sits beside settings.json.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "settings/secrets.h"

namespace cv {

// A key source over the keyring. A call gives up after `timeout`, so a
// keyring that never answers cannot stall the program; a call whose keyring
// puts up a prompt returns at once without the key and leaves the prompt open
// for the user (no other call is made meanwhile, none at all once it was
// dismissed). `log` hears once why secrets stay in memory for the run.
std::unique_ptr<SecretKeySource> make_secret_key_store(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
    std::function<void(std::string)> log = {});

// The clock SecretProtector::fetch_key counts its retries on (steady ms).
int64_t key_clock_ms();

// The protector start-up hands to the settings store, its key fetched
// already, here, before anyone holds the settings lock.
std::unique_ptr<SecretProtector> make_secret_protector(std::function<void(std::string)> log = {});

}  // namespace cv
