#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "runtime/result.hpp"
#include "shell/shell_options.hpp"

namespace depthpane::shell {

// The one window, labelled `main`, with its web view. Created hidden and
// without a page, so the application state can be set up before the page can
// call anything.
struct MainWindow {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
};

inline constexpr int kInitialWidth = 760;
inline constexpr int kInitialHeight = 450;
inline constexpr int kMinimumWidth = 500;
inline constexpr int kMinimumHeight = 300;

// Builds the window: title "vmL2", 760 x 450, at least 500 x 300, the web view
// on the embedded page's scheme. The view goes nowhere but the embedded page:
// other navigations, new windows, permission requests and the context menu are
// refused.
Result<MainWindow> build_main_window(const ShellOptions& options);

// Loads the page and shows the window.
void show_main_window(const MainWindow& main);

}  // namespace depthpane::shell
