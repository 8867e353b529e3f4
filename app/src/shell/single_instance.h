// One running copy per data folder. A lock file beside the data decides who
// runs, whatever runtime folder a start has (a session's, another session's,
// none); the running copy listens on a Unix socket and writes where into the
// lock file, and a later launch reads it there, hands over its arguments and
// working folder and ends. The kernel drops the lock when a process dies, so
// a socket or lock file left behind by a crash never blocks a start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv {

struct LaunchInfo {
  std::vector<std::string> args;  // without the program name
  std::string cwd;
};

struct InstanceTimeouts {
  // How long a later launch keeps trying to reach a copy that holds the lock
  // but is not listening yet (it takes the lock before it binds).
  std::chrono::milliseconds connect{3000};
  // How long either side waits for the other's bytes: the later launch for
  // the answer, the running copy for a whole launch from one connection.
  std::chrono::milliseconds io{3000};
};

// The folder for the socket: $XDG_RUNTIME_DIR when it is a
// folder of ours that nobody else may enter, else a private folder of ours
// under the temporary folder.
Result<std::filesystem::path> instance_runtime_dir();

// Where a guard keeps its objects: the lock that decides, and the socket the
// running copy listens on (empty when none can be had, with the reason).
struct InstancePlaces {
  std::filesystem::path lock;
  std::filesystem::path socket;
  std::string no_socket;
};

// The socket's name for a data folder: the identifier and a digest of the
// folder's path, so copies on other data folders never meet and the name
// stays short enough for a socket address.
std::string instance_socket_name(const std::filesystem::path& data_dir, std::string_view app_id);

// The guard of data_dir: the lock "instance.lock" in it; the socket in the
// runtime folder (instance_runtime_dir), or, where that name is too long for
// a socket address, in our private folder under the temporary folder.
InstancePlaces instance_places(const std::filesystem::path& data_dir, std::string_view app_id);

struct InstanceClaim;
class App;

class SingleInstance {
 public:
  using OnLaunch = std::function<void(LaunchInfo)>;

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread "corvenna-instance"; every launch handed over
  // goes to on_launch on that thread (the caller posts it where it belongs).
  // Connections are served side by side, each within its own time limit.
  // What goes wrong inside the listener is reported to log (standard error
  // without one) and the listener goes on.
  Status serve(OnLaunch on_launch, std::function<void(std::string)> log = {});

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Why this copy holds the lock but takes no launches (no socket could be
  // made); empty while it listens. serve() then refuses.
  const std::string& listen_error() const { return listen_error_; }

 private:
  friend Result<InstanceClaim> claim_single_instance(const InstancePlaces&, const LaunchInfo&, InstanceTimeouts);
  SingleInstance() = default;
  void listen_loop();
  bool read_peer(int& fd, std::string& bytes);
  void finish_peer(int fd, const std::string& bytes);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that ends the listener
  std::filesystem::path socket_path_;
  std::string listen_error_;
  InstanceTimeouts timeouts_;
  OnLaunch on_launch_;
  std::function<void(std::string)> log_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

struct InstanceClaim {
  // Set when this process is the one instance; keep it for the whole run.
  std::unique_ptr<SingleInstance> primary;
  // Otherwise another copy runs. Empty when it took our launch; else why the
  // hand-over failed (that copy does not answer, or takes no launches).
  std::string forward_error;
  bool is_primary() const { return primary != nullptr; }
};

// Decides before anything else of the program runs. An error means the lock
// could not even be tried (its folder is unusable); callers then run
// unguarded rather than not at all. A copy that wins the lock but cannot
// listen still runs as the one copy (listen_error says why).
Result<InstanceClaim> claim_single_instance(const InstancePlaces& places, const LaunchInfo& mine,
                                            InstanceTimeouts timeouts = {});
// Lock and socket both in one folder, named for app_id.
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& runtime_dir, std::string_view app_id,
                                            const LaunchInfo& mine, InstanceTimeouts timeouts = {});

// The running copy's answer to a later launch: the settings window comes
// forward on the main thread (keeping its page); the arguments and folder
// are not used.
Status serve_second_launches(SingleInstance& guard, std::shared_ptr<App> app);

// The bytes a launch is handed over as, and their reading; a message that
// does not read gives nothing.
std::string encode_launch(const LaunchInfo& launch);
std::optional<LaunchInfo> decode_launch(std::string_view bytes);

}  // namespace cv
