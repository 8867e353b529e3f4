#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <filesystem>

namespace cv {

std::vector<TrayItem> build_tray_menu(const TrayState& s) {
  auto check = [&](const char* v, const char* text) {
    return TrayItem{TrayItem::Check, std::string("v:") + v, text, s.verbosity == v, {}};
  };
  return {
      {TrayItem::Item, "toggle", s.overlay_visible ? "隐藏浮窗" : "显示浮窗", false, {}},
      {TrayItem::Item, "ask", "截图提问（" + s.ask_hotkey + "）", false, {}},
      {TrayItem::Separator, "", "", false, {}},
      {TrayItem::Check, "mute", "静音", s.muted, {}},
      {TrayItem::Submenu,
       "verbosity",
       "播报详细度",
       false,
       {check("detailed", "详细"), check("standard", "标准"), check("quiet", "安静")}},
      {TrayItem::Item, "settings", "设置…", false, {}},
      {TrayItem::Separator, "", "", false, {}},
      {TrayItem::Item, "quit", "退出 Corvenna", false, {}},
  };
}

void on_tray_menu_event(const std::string& id, const TrayActions& a) {
  auto run = [](const std::function<void()>& f) {
    if (f) f();
  };
  if (id == "toggle") run(a.toggle_overlay);
  else if (id == "ask") run(a.request_ask);
  else if (id == "mute") run(a.toggle_mute);
  else if (id == "settings") run(a.open_settings);
  else if (id == "quit") run(a.quit);
  else if (id.rfind("v:", 0) == 0 && a.set_verbosity) a.set_verbosity(id.substr(2));
}

std::vector<unsigned char> tray_icon_pixels() {
  // A light ring on the brand's dark teal: readable on light and dark panels.
  std::vector<unsigned char> px(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const double r = std::hypot(x - 15.5, y - 15.5);
      const bool ring = r > 8.5 && r < 12.5 && !(x > 19 && std::abs(y - 15.5) < 4);
      unsigned char* p = &px[(y * 32 + x) * 4];
      p[0] = ring ? 240 : 18;
      p[1] = ring ? 250 : 92;
      p[2] = ring ? 245 : 96;
      p[3] = 255;
    }
  }
  return px;
}

namespace {

// Without an indicator host the library falls back to a GtkStatusIcon, an
// XEmbed tray icon. Its own fallback names the icon once it is shown, and
// naming a shown icon hides, unrealises and shows it again (as hiding and
// showing it does); GDK then takes the tray's map of the new window for one
// it never froze for, and prints a Gdk-CRITICAL at every start with a tray.
// This stand-in shows the icon once, as it is made, and never names it (it
// keeps the program's own window class); clicks do what the library's do.
struct CvIndicator {
  AppIndicator parent;
  GtkStatusIcon* fallback_icon;  // not owned: dropped in unfallback
};
struct CvIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void status_icon_follow(AppIndicator* self, GtkStatusIcon* icon) {
  const char* name = app_indicator_get_status(self) == APP_INDICATOR_STATUS_ATTENTION
                         ? app_indicator_get_attention_icon(self)
                         : app_indicator_get_icon(self);
  if (name != nullptr && g_path_is_absolute(name)) {
    gtk_status_icon_set_from_file(icon, name);
  } else if (name != nullptr) {
    gtk_status_icon_set_from_icon_name(icon, name);
  }
  gtk_status_icon_set_visible(icon, app_indicator_get_status(self) != APP_INDICATOR_STATUS_PASSIVE);
}

void status_icon_on_change(AppIndicator* self, gpointer icon) { status_icon_follow(self, GTK_STATUS_ICON(icon)); }
void status_icon_on_status(AppIndicator* self, const gchar*, gpointer icon) {
  status_icon_follow(self, GTK_STATUS_ICON(icon));
}
void status_icon_on_title(GObject* self, GParamSpec*, gpointer icon) {
  gtk_status_icon_set_title(GTK_STATUS_ICON(icon), app_indicator_get_title(APP_INDICATOR(self)));
}

void status_icon_popup(GtkStatusIcon* icon, gpointer self) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(self));
  if (menu == nullptr) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, 1, gtk_get_current_event_time());
}
void status_icon_menu(GtkStatusIcon* icon, guint, guint, gpointer self) { status_icon_popup(icon, self); }

// A middle click: the secondary target, as an indicator host does it.
gboolean status_icon_released(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
  if (ev->button != 2) return FALSE;
  GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(self));
  if (target == nullptr || !gtk_widget_get_visible(target) || !gtk_widget_get_sensitive(target)) return FALSE;
  gtk_widget_activate(target);
  return TRUE;
}

GtkStatusIcon* status_icon_fallback(AppIndicator* self) {
  // Shown as it is made: "visible" FALSE here would hide it again at once.
  GtkStatusIcon* icon = gtk_status_icon_new();
  gtk_status_icon_set_title(icon, app_indicator_get_title(self));
  g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_STATUS, G_CALLBACK(status_icon_on_status), icon);
  g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(status_icon_on_change), icon);
  g_signal_connect(self, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON, G_CALLBACK(status_icon_on_change), icon);
  g_signal_connect(self, "notify::title", G_CALLBACK(status_icon_on_title), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(status_icon_popup), self);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(status_icon_menu), self);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(status_icon_released), self);
  status_icon_follow(self, icon);
  // Kept: whether a tray took the icon is known only there.
  reinterpret_cast<CvIndicator*>(self)->fallback_icon = icon;
  return icon;
}

void status_icon_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
  auto* me = reinterpret_cast<CvIndicator*>(self);
  if (me->fallback_icon == icon) me->fallback_icon = nullptr;
  g_signal_handlers_disconnect_by_data(self, icon);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(CvIndicator, cv_indicator, APP_INDICATOR_TYPE)

void cv_indicator_class_init(CvIndicatorClass* klass) {
  AppIndicatorClass* parent = APP_INDICATOR_CLASS(klass);
  parent->fallback = status_icon_fallback;
  parent->unfallback = status_icon_unfallback;
}

void cv_indicator_init(CvIndicator* self) { self->fallback_icon = nullptr; }

// Whether the fallback icon sits in a tray now.
bool embedded(GtkStatusIcon* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return icon != nullptr && gtk_status_icon_is_embedded(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(TrayActions actions, const std::string& icon_path) : actions_(std::move(actions)) {
    indicator_ = APP_INDICATOR(g_object_new(cv_indicator_get_type(), "id", "main", "category", "ApplicationStatus",
                                            "icon-name", icon_path.c_str(), nullptr));
    app_indicator_set_title(indicator_, "Corvenna · AI 游戏伴侣");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorTray() override {
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  void set_menu(const std::vector<TrayItem>& items) override {
    GtkWidget* menu = build(items);
    g_object_ref_sink(menu);
    // The target must not point into the menu being replaced: the indicator
    // looks at its parent while it swaps menus, and GTK complains.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // Indicators open menus on any click; a middle click toggles the overlay,
    // the nearest this desktop has to the left-click toggle.
    if (toggle_item_) app_indicator_set_secondary_activate_target(indicator_, toggle_item_);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
  }

  bool shown() const override {
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    return connected || embedded(reinterpret_cast<CvIndicator*>(indicator_)->fallback_icon);
  }

 private:
  GtkWidget* build(const std::vector<TrayItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& it : items) {
      GtkWidget* w = nullptr;
      switch (it.kind) {
        case TrayItem::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case TrayItem::Check:
          w = gtk_check_menu_item_new_with_label(it.text.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
          break;
        case TrayItem::Submenu:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build(it.children));
          break;
        case TrayItem::Item:
          w = gtk_menu_item_new_with_label(it.text.c_str());
          break;
      }
      if (it.id == "toggle") toggle_item_ = w;
      if (it.kind != TrayItem::Separator && it.kind != TrayItem::Submenu) {
        g_object_set_data_full(G_OBJECT(w), "cv-id", g_strdup(it.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(&AppIndicatorTray::activated), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
      gtk_widget_show(w);
    }
    return menu;
  }

  static void activated(GtkMenuItem* item, gpointer self) {
    auto* tray = static_cast<AppIndicatorTray*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "cv-id"));
    if (id) on_tray_menu_event(id, tray->actions_);
  }

  TrayActions actions_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* toggle_item_ = nullptr;
};

bool write_icon(const std::string& path) {
  static const std::vector<unsigned char> px = tray_icon_pixels();
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  if (!pb) return false;
  const gboolean ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(const std::vector<TrayItem>& menu, TrayActions actions,
                                           const std::string& icon_dir) {
  std::string icon = (std::filesystem::path(icon_dir) / "corvenna-tray.png").string();
  // A picture that cannot be written costs the logo, not the tray.
  if (!write_icon(icon)) icon = "input-gaming";
  auto tray = std::make_unique<AppIndicatorTray>(std::move(actions), icon);
  tray->set_menu(menu);
  return tray;
}

}  // namespace cv
