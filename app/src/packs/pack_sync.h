// Keeps the stored server packs in line with the server's signed pack index:
// the signing key pinned on first use, every download checked against the
// index digest and the pinned key before it is stored, removals of packs the
// server no longer lists, and a re-trust that forgets the key and the packs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {

class PackStore;
struct PackReports;

// The text of a run that would have to take the signing key over plain http
// from another machine.
extern const char* const kPackKeyInsecureText;
// The text of a run that found the index signed under another key.
extern const char* const kPackKeyChangedText;
// The text of a run whose index reply had no `packs` list.
extern const char* const kPackIndexUnlistedText;

struct PullOutcome {
  uint64_t count = 0;  // packs stored plus packs removed in this run
  // The run's failure: the one that ended it, or the failed entries' texts.
  std::optional<std::string> error;
  bool key_checked = false;  // the index passed the key check
};

// One synchronisation, unless no server address is set or one is running
// (then the state at once). Never fails; the state record tells, also of an
// address that no request can be made to.
nlohmann::json sync_packs(PackStore& store);
// The body of a run: key, index, downloads, removals. Callers hold the
// store's syncing flag.
PullOutcome pull_server_packs(PackStore& store);
// Forgets the pinned key and every stored pack, then synchronises. Waits for
// a running synchronisation first, so the one it reports used the new key.
nlohmann::json retrust_server(PackStore& store);

// The store's state record and synchronisation, for the server status and test.
PackReports pack_reports(PackStore& store);

}  // namespace cv
