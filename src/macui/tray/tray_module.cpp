// The tray module: an AppIndicator (libayatana-appindicator3) with a GTK 3
// menu. Loaded by the program with dlopen; see tray_module.h.
#include "tray_module.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <string>

namespace {

pelorin_tray_select_fn g_select = nullptr;

void onActivate(GtkMenuItem*, gpointer tag) {
  if (g_select != nullptr) g_select(static_cast<int>(reinterpret_cast<intptr_t>(tag)));
}

gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pelorin_tray_run(const char* icon_path, const char* title,
                                                                       const char* const* labels, int count,
                                                                       pelorin_tray_select_fn on_select) {
  // The rest of the process formats and parses numbers in the C locale;
  // GTK would otherwise switch it to the user's (a decimal comma in many).
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return -1;
  g_select = on_select;
  // The indicator is named by the icon's file name inside its folder, so
  // StatusNotifier hosts that load icons by name find it too.
  std::string path(icon_path);
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string name = file.substr(0, file.rfind('.'));
  // The indicator's status-icon fallback (a tray without StatusNotifier)
  // looks for this folder in the default icon theme's search path; when the
  // folder is not there, the library reads past the end of that array before
  // appending it (a crash under AddressSanitizer, stray reads otherwise).
  // Appending it first leaves the same search path and skips the over-read.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  AppIndicator* ind = app_indicator_new_with_path("pelorin-ai", name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(ind, title);
  GtkWidget* menu = gtk_menu_new();
  for (int i = 0; i < count; i++) {
    GtkWidget* item;
    if (labels[i][0] == '\0') {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(labels[i]);
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), reinterpret_cast<gpointer>(static_cast<intptr_t>(i)));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(ind);
  g_select = nullptr;
  return 0;
}

extern "C" __attribute__((visibility("default"))) void pelorin_tray_stop(void) {
  g_idle_add(quitLoop, nullptr);
}
