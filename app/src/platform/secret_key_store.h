// The per-user key of the secret protector, kept by the desktop's keyring so
// that it never sits beside settings.json.
#pragma once

#include <chrono>
#include <memory>

#include "settings/secrets.h"

namespace cv {

// A key source over the keyring; every call gives up after `timeout`, so a
// keyring that never answers cannot stall the program.
std::unique_ptr<SecretKeySource> make_secret_key_store(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The clock SecretProtector::fetch_key counts its retries on (steady ms).
int64_t key_clock_ms();

// The protector start-up hands to the settings store, its key fetched
// already, here, before anyone holds the settings lock.
std::unique_ptr<SecretProtector> make_secret_protector();

}  // namespace cv
