// The yardstick for the window's cost: the least a WebKitGTK program of this
// kind can be. One 760 x 450 window, one web view on a custom scheme, and a
// 100 x 6 table rebuilt at 10 Hz from C++. Prints the monotonic time at which
// the page's first script ran ("first-script <seconds>") on standard output.
//   minimal_webview [--no-compositing]

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

namespace {

// The page and its script are string constants that serve hands to WebKit through the "minimal"
// scheme, so no file or network is involved. Loading the page fetches app.js, which posts to the
// "ready" handler and defines render. From then on a GTK timer calls render with fresh rows, all
// on the main loop that main starts last.
constexpr const char* kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>minimal</title>
<style>body{margin:0;background:#0e0e0e;color:#ececec;font:13px monospace}
td{padding:1px 6px;white-space:nowrap}</style></head>
<body><table><tbody id="rows"></tbody></table>
<script src="app.js"></script></body></html>)html";

// The message is posted before anything else, so the printed time excludes the setup of render.
// The new body is filled while detached and swapped in once; it carries the same id so that the
// next call can find it.
constexpr const char* kScript = R"js(
window.webkit.messageHandlers.ready.postMessage('first-script');
window.render = (rows) => {
  const body = document.createElement('tbody');
  body.id = 'rows';
  for (const row of rows) {
    const tr = document.createElement('tr');
    for (const cell of row) {
      const td = document.createElement('td');
      td.textContent = cell;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  document.getElementById('rows').replaceWith(body);
};
)js";

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Any path except /app.js gets the HTML. The stream reads the constants in place, hence no free
// function, and the request holds its own reference to the stream, so ours is dropped here.
void serve(WebKitURISchemeRequest* request, gpointer) {
  const bool script = std::strcmp(webkit_uri_scheme_request_get_path(request), "/app.js") == 0;
  const char* body = script ? kScript : kPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body, std::strlen(body), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)),
                                   script ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

void first_script(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("first-script %.6f\n", monotonic_seconds());
  std::fflush(stdout);
}

gboolean rebuild_table(gpointer view) {
  // The fixed seed gives every run the same sequence of cell values.
  static std::mt19937 random(1);
  // Builds one call such as render([[17,42,...],[...]]); with 100 rows of six bare numbers from 0
  // to 99999.
  std::string rows = "render([";
  for (int r = 0; r < 100; ++r) {
    rows += r == 0 ? "[" : ",[";
    for (int c = 0; c < 6; ++c)
      rows += (c == 0 ? "" : ",") + std::to_string(random() % 100000);
    rows += "]";
  }
  rows += "]);";
  // With no callback, the result is discarded, as is the error if a tick comes before app.js has
  // defined render.
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), rows.c_str(),
                                      static_cast<gssize>(rows.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool no_compositing = argc > 1 && std::strcmp(argv[1], "--no-compositing") == 0;
  if (!gtk_init_check(nullptr, nullptr))
    return 1;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "minimal", &serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Must precede the load: without the registered handler, the script's first line would throw and
  // render would never be defined.
  webkit_user_content_manager_register_script_message_handler(content, "ready");
  g_signal_connect(content, "script-message-received::ready", G_CALLBACK(&first_script), nullptr);
  // Both properties can be set only at construction.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  if (no_compositing)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 450);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, "minimal://app/index.html");
  gtk_widget_show_all(window);
  // An interval of 100 ms gives the 10 rebuilds per second.
  g_timeout_add(100, &rebuild_table, view);
  gtk_main();
  return 0;
}
