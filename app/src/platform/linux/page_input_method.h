// Which GTK input-method module the pages' web views type through. GTK's XIM
// module (its default for Chinese, Japanese, Korean and Thai locales, and
// what GTK_IM_MODULE=xim asks for) stops WebKit's views from drawing once a
// text box has had the keyboard, so the pages never get it: they use the
// ibus or fcitx daemon that runs, or GTK's own simple module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// A GTK module list ("a:b:c") without "xim"; `dropped` tells whether it had one.
std::string without_xim(std::string_view modules, bool* dropped);

// The locales for which GTK picks XIM when nothing names a module: its XIM
// module claims them, and it wins GTK's tie with ibus's claim.
bool xim_by_default(std::string_view lc_ctype);

struct RunningInputMethods {
  bool ibus = false;
  bool fcitx = false;
  std::string named;  // the server XMODIFIERS names ("@im=fcitx" gives "fcitx"), empty for none
};

// The module list, in GTK's form, the pages use instead of XIM: a daemon
// that runs, else the one XMODIFIERS names (started after us, its module
// connects when it comes), else GTK's own.
std::string instead_of_xim(const RunningInputMethods& running);

// The server name in XMODIFIERS ("@im=ibus" -> "ibus"); empty when there is none.
std::string xmodifiers_server(std::string_view xmodifiers);

// The daemon's pid in ibus's address file ("IBUS_DAEMON_PID=1234" among its lines).
std::optional<long> ibus_daemon_pid(std::string_view address_file);

// Where ibus's modules look for the daemon.
struct IbusPlaces {
  std::string address;                 // IBUS_ADDRESS; empty when unset
  std::optional<std::string> display;  // DISPLAY
  std::filesystem::path config_dir;    // the user's config folder
  std::vector<std::filesystem::path> machine_id_files;  // the first with an id counts
  static IbusPlaces here();
};

// Whether a daemon answers there: the IBUS_ADDRESS socket, else the display's
// address file whose daemon lives.
bool ibus_daemon_running(const IbusPlaces& places);

// What decides the pages' module.
struct PageModuleAsk {
  bool xim_asked = false;      // GTK_IM_MODULE named xim (taken out before GTK started)
  std::string env_module;      // what GTK_IM_MODULE names now; empty for none
  std::string desktop_module;  // the desktop's gtk-im-module setting
  std::string lc_ctype;
};

struct PageModuleChoice {
  std::string modules;  // for gtk-im-module
  std::string asked;    // the XIM it replaces, as the log says it
};

// None when GTK's own choice stands: a module named without xim, or no XIM
// to replace.
std::optional<PageModuleChoice> choose_page_modules(const PageModuleAsk& ask, const RunningInputMethods& running);

// The log line once the pages use `used` instead of XIM.
std::string page_module_note(const std::string& used, const PageModuleChoice& choice,
                             const RunningInputMethods& running);

// Before GTK starts, while the process has a single thread: takes "xim" out
// of GTK_IM_MODULE. True when it was there.
bool keep_xim_out_of_environment();

// After gtk_init, before any page has a text box: when the pages would type
// through XIM (asked for, or GTK's default here), gives them another module.
// The log line to say once when the module used is not the one asked for.
std::optional<std::string> settle_page_input_method(bool xim_asked);

}  // namespace cv
