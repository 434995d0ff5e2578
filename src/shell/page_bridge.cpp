/*
 * Carries the page's command calls to the core and the outcomes back across threads. A message is
 * parsed and submitted on the GTK thread; the completion turns the outcome into text and posts an
 * action that answers on the GTK thread. One shared PendingReply accompanies the call through
 * these steps. A call that cannot be parsed is answered through the same queue, so it too keeps
 * its place among the events.
 */
#include "shell/page_bridge.hpp"

#include <memory>
#include <string>

#include "shell/bridge_call.hpp"
#include "shell/bridge_script.hpp"

namespace depthpane::shell {

namespace {

// The reply is a reference-counted boxed type, not a GObject, so g_object_unref cannot release it.
struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
  }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// A reply owed to the page, with the script context its value is built in.
// Both belong to the GTK thread, where the shell's queue releases them.
class PendingReply {
 public:
  // Takes its own references, because the signal lends both objects only for the duration of the
  // handler.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  // An error rejects the page's promise, a value resolves it. The text must be JSON: {"a":1}
  // reaches the page as an object it need not parse.
  void answer(const Result<std::string>& outcome) {
    if (!outcome) {
      webkit_script_message_reply_return_error_message(reply_.get(), outcome.error().c_str());
      return;
    }
    g_autoptr(JSCValue) value = jsc_value_new_from_json(context_.get(), outcome->c_str());
    webkit_script_message_reply_return_value(reply_.get(), value);
  }

 private:
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply_;
  std::unique_ptr<JSCContext, ObjectUnref> context_;
};

}  // namespace

// Hands `this` to the signal as a bare pointer, so the bridge must outlive the message traffic.
// The null lists put the script on every URI, and the null world name registers the handler in the
// default world, where the script runs.
void PageBridge::install(WebKitUserContentManager* manager) {
  g_autoptr(WebKitUserScript) script = webkit_user_script_new(
      std::string(kBridgeScript).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);

  const std::string name(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&PageBridge::on_message), this);
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* message,
                                WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<PageBridge*>(self)->handle(message, reply);
  return TRUE;  // answered later, from the queue
}

void PageBridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // Null for a value with no JSON form, such as undefined; the parser is then given empty text
  // instead.
  g_autofree gchar* json = jsc_value_to_json(message, 0);
  auto call = parse_bridge_call(json != nullptr ? json : "");
  if (!call) {
    shell_.post([pending, error = call.error()] { pending->answer(Error{error}); });
    return;
  }
  // Must run before submit(), which moves the command out. An empty function would throw if
  // called.
  if (options_.on_command)
    options_.on_command(call->command);
  // The completion uses `this`, so the bridge must live until the runner is idle. The `replace`
  // handler swaps invalid UTF-8 for U+FFFD where dump() would otherwise throw on the core's thread
  // and leave the page unanswered.
  commands_.submit(
      std::move(call->command), std::move(call->args), [this, pending](Result<app::Json> outcome) {
        // Serialized here, on the core's thread; the GTK thread only answers.
        Result<std::string> text = outcome
                                       ? Result<std::string>(outcome->dump(
                                             -1, ' ', false, app::Json::error_handler_t::replace))
                                       : Result<std::string>(Error{outcome.error()});
        shell_.post([pending, text = std::move(text)] { pending->answer(text); });
      });
}

}  // namespace depthpane::shell
