#include "shell/main_window.hpp"

#include <glob.h>

#include <string>

#include "runtime/log.hpp"
#include "shell/app_identity.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/automation.hpp"
#include "shell/window_icons.hpp"

namespace depthpane::shell {

namespace {

bool is_page_uri(const char* uri) {
  const std::string prefix = std::string(kAssetScheme) + "://";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

// The program's own loads of kPageUri pass through here too, so that URI must stay on the asset
// scheme or the window would remain blank.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_page_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      log::app()->warn("navigation away from the page refused");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // Covers window.open and links that target a new window. The URI is not looked at: even the
  // page's own scheme gets no second view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;  // responses: WebKit's default handling
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean no_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

// The content manager keeps its script and message handler when the process dies, so the reloaded
// page has the bridge without another install. Every reason but the memory limit is logged as a
// crash.
void web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // The page holds no state of its own: a fresh one reads everything back.
  log::app()->warn("the page's process ended ({}); reloading the page",
                   reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  webkit_web_view_load_uri(view, std::string(kPageUri).c_str());
}

// Software GL costs memory and CPU for nothing on a machine without a GPU:
// the page is a table of text, which WebKit draws as well without it.
WebKitHardwareAccelerationPolicy acceleration_policy() {
  // Zeroed because globfree runs even when glob fails. glob returns 0 only with at least one
  // match, so /dev/dri/renderD128 gives ON_DEMAND, while no match or a read error gives NEVER.
  glob_t found{};
  const bool has_render_node = glob("/dev/dri/renderD*", 0, nullptr, &found) == 0;
  globfree(&found);
  return has_render_node ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

void configure(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, acceleration_policy());
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

// While the page updates, the web process slowly gains native memory of
// WebKit's own (not the page's objects, about 0.3 MB a minute on the
// simulator's market) and keeps it until it is told to release memory, which
// by default happens only past a third of the machine's memory. A window kept
// open all day is told once its web process has about twice what it needs at
// start: the conservative release past 48 MB, the full one past 80 MB (WebKit
// measures the process's private anonymous memory, about 24 MB at start).
constexpr guint kWebProcessMemoryLimitMb = 160;
constexpr double kConservativeReleaseShare = 0.3;
constexpr double kStrictReleaseShare = 0.5;

WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kConservativeReleaseShare);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kStrictReleaseShare);
  // The page stores nothing, so nothing of it is kept on disk.
  g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

}  // namespace

Result<MainWindow> build_main_window(const ShellOptions& options) {
  // The view keeps its own references to the context and the content manager.
  g_autoptr(WebKitWebContext) context = new_web_context();
  if (context == nullptr)
    return Error{"cannot create the web view's context"};
  register_asset_scheme(context);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  MainWindow main;
  main.content = content;
  main.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
      "is-controlled-by-automation", options.allow_automation ? TRUE : FALSE, nullptr));
  if (main.view == nullptr)
    return Error{"cannot create the web view"};
  if (options.allow_automation)
    allow_automation(context, main.view);
  configure(webkit_web_view_get_settings(main.view));

  g_signal_connect(main.view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  g_signal_connect(main.view, "permission-request", G_CALLBACK(&deny_permission), nullptr);
  g_signal_connect(main.view, "context-menu", G_CALLBACK(&no_context_menu), nullptr);
  g_signal_connect(main.view, "web-process-terminated", G_CALLBACK(&web_process_gone), nullptr);

  main.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(main.window), "main");
  gtk_window_set_role(main.window, "main");
  gtk_window_set_title(main.window, std::string(identity::kProductName).c_str());
  gtk_window_set_default_size(main.window, kInitialWidth, kInitialHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(main.window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  set_window_icons(main.window);
  gtk_container_add(GTK_CONTAINER(main.window), GTK_WIDGET(main.view));
  return main;
}

// Call it after the bridge is installed, since a script added later would miss this load. Loading
// is asynchronous and goes on once the main loop runs.
void show_main_window(const MainWindow& main) {
  webkit_web_view_load_uri(main.view, std::string(kPageUri).c_str());
  gtk_widget_show_all(GTK_WIDGET(main.window));
}

}  // namespace depthpane::shell
