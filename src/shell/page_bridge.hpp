#pragma once

#include <webkit2/webkit2.h>

#include "app/command_runner.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/shell_options.hpp"

namespace depthpane::shell {

// Connects the page to the core: puts the bridge script into every page
// before its own scripts run, and hands each command call the page posts to
// the core, answering it (through the shell's queue, after the events emitted
// before the command finished) with the result or the error text.
class PageBridge {
 public:
  PageBridge(GtkShell& shell, app::CommandRunner& commands, const ShellOptions& options)
      : shell_(shell), commands_(commands), options_(options) {}

  // GTK thread, before the page loads.
  void install(WebKitUserContentManager* manager);

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);

  GtkShell& shell_;
  app::CommandRunner& commands_;
  const ShellOptions& options_;
};

}  // namespace depthpane::shell
