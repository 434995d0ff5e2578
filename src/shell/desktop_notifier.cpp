#include "shell/desktop_notifier.hpp"

#include <string>

#include "runtime/log.hpp"
#include "shell/app_identity.hpp"
#include "shell/notification_text.hpp"

namespace depthpane::shell {

DesktopNotifier::~DesktopNotifier() {
  if (application_ != nullptr)
    g_object_unref(application_);
}

bool DesktopNotifier::ready() {
  if (application_ != nullptr || unavailable_)
    return !unavailable_;
  // Not unique: a second window of the program is a program of its own.
  g_autoptr(GApplication) application =
      g_application_new(std::string(identity::kBundleIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_autoptr(GError) error = nullptr;
  if (!g_application_register(application, nullptr, &error)) {
    unavailable_ = true;
    log::app()->warn("Desktop notifications unavailable: {}",
                     error != nullptr ? error->message : "the session bus refused");
    return false;
  }
  application_ = static_cast<GApplication*>(g_steal_pointer(&application));
  return true;
}

void DesktopNotifier::notify(std::string_view summary, std::string_view body) {
  if (!ready())
    return;
  g_autoptr(GNotification) notification = g_notification_new(notification_text(summary).c_str());
  g_notification_set_body(notification, notification_text(body).c_str());
  // One at a time: a burst of alerts updates one notification.
  g_application_send_notification(application_, "alert", notification);
}

}  // namespace depthpane::shell
