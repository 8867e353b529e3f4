// Process entry: the single-instance guard, the shell with its pages and page
// commands, the set-up hook, then the event loop until the program quits.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs_util.h"
#include "channels/command_entry.h"
#include "engine/state.h"
#include "platform/linux/page_input_method.h"
#include "shell/app_config.h"
#include "shell/setup.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace cv {
void init_x11_threads();
}

int main(int argc, char** argv) {
  using namespace cv;
  init_x11_threads();  // our threads keep X connections of their own
  LaunchInfo mine;
  for (int i = 1; i < argc; ++i) mine.args.emplace_back(argv[i]);
  if (char* cwd = ::getcwd(nullptr, 0)) {
    mine.cwd = cwd;
    ::free(cwd);
  }
  // Made first, so that what the guard says reaches the log page and export.
  auto logger = std::make_shared<Logger>();
  // One copy per data folder, whatever runtime folder this start has: a
  // later launch hands over to the running copy and ends with 0.
  std::unique_ptr<SingleInstance> guard;
  std::string unguarded;
  if (auto dir = resolve_data_dir(); dir.ok()) {
    // The lock lives in it; a folder that cannot be made is set-up's to report.
    (void)ensure_owner_only_dir(dir.value());
    auto claim = claim_single_instance(instance_places(dir.value(), app_config().identifier), mine);
    if (claim.ok() && !claim->is_primary()) {
      if (!claim->forward_error.empty())
        std::fprintf(stderr, "Corvenna: 数据文件夹 %s 已有一份 Corvenna 在运行，这次启动没能交给它：%s\n",
                     dir.value().c_str(), claim->forward_error.c_str());
      return 0;
    }
    if (claim.ok()) {
      guard = std::move(claim->primary);
    } else {
      unguarded = claim.error();
    }
  } else {
    unguarded = dir.error();
  }
  // Running unguarded beats not running, but not silently.
  if (!unguarded.empty()) logger->log("单实例保护没有建起来，这次不防重复启动：" + unguarded);
  if (guard && !guard->listen_error().empty())
    logger->log("单实例监听没有建起来，再次启动 Corvenna 不会打开设置窗口，只会说明原因：" + guard->listen_error());

  // Still the only thread: the environment may change.
  const bool xim_asked = keep_xim_out_of_environment();
  prefer_cpu_page_drawing();
  auto made = App::create(&argc, &argv);
  if (!made.ok()) {
    std::fprintf(stderr, "Corvenna 启动失败: %s\n", made.error().c_str());
    return 101;
  }
  std::shared_ptr<App> app = made.value();
  if (auto note = settle_page_input_method(xim_asked)) logger->log(*note);
  if (guard && guard->listen_error().empty()) {
    std::weak_ptr<App> weak = app;
    (void)guard->serve(
        [weak](LaunchInfo) {
          if (auto a = weak.lock()) a->post([a] { a->open_settings(std::nullopt); });
        },
        make_log_line(logger));
  }
  app->set_invoke_handler([raw = app.get()](PageCall& call) { invoke_handler(*raw, call); });

  int code = 0;
  app->post([app, logger, &code] {
    if (Status s = setup(app, logger); !s.ok()) {
      std::fprintf(stderr, "Corvenna 设置失败: %s\n", s.error().c_str());
      code = 1;
      app->exit(1);
    }
  });
  const int loop_code = app->run();
  // Threads are detached and nothing is saved at exit: every change was saved
  // when it was made.
  std::fflush(stdout);
  ::_exit(code != 0 ? code : loop_code);
}
