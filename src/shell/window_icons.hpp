#pragma once

#include <gtk/gtk.h>

namespace depthpane::shell {

// Gives the window the application's icons (32, 128 and 256 pixels), which
// are built into the program.
void set_window_icons(GtkWindow* window);

}  // namespace depthpane::shell
