#include "shell/window_icons.hpp"

#include <span>

#include "runtime/log.hpp"
#include "shell/embedded_file.hpp"

namespace depthpane::shell {

// The PNG icons, embedded at build time.
extern const std::span<const EmbeddedFile> kWindowIcons;

void set_window_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const auto& icon : kWindowIcons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    if (gdk_pixbuf_loader_write(loader, icon.bytes.data(), icon.bytes.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
      icons = g_list_append(icons, g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
    } else {
      // A window without its icon still works; say why it has none.
      log::app()->warn("window icon {} not loaded: {}", icon.path, error->message);
      g_error_free(error);
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace depthpane::shell
