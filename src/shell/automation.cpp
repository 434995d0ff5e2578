/*
 * Connects WebKit's automation signals to the one existing window. A starting session is given the
 * program's name and version and a handler that answers its request for a web view with the view
 * passed along as signal data. No new view is made, so that pointer must stay valid while sessions
 * can start or ask for it.
 */
#include "shell/automation.hpp"

#include <gtk/gtk.h>

#include <string>

#include "shell/app_identity.hpp"

namespace depthpane::shell {

namespace {

WebKitWebView* the_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void session_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(identity::kProductName).c_str());
  webkit_application_info_set_version(info, identity::kVersionMajor, identity::kVersionMinor,
                                      identity::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&the_view), view);
}

void close_requested(WebKitWebView* view, gpointer) {
  // GTK returns the topmost ancestor even when it is not a window, so the result is checked before
  // it is destroyed.
  if (GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view)); gtk_widget_is_toplevel(window))
    gtk_widget_destroy(window);
}

}  // namespace

void allow_automation(WebKitWebContext* context, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&session_started), view);
  g_signal_connect(view, "close", G_CALLBACK(&close_requested), nullptr);
}

}  // namespace depthpane::shell
