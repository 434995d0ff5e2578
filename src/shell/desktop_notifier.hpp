#pragma once

#include <gio/gio.h>

#include <string_view>

namespace depthpane::shell {

// Desktop notifications through GLib's (GNotification): a GApplication of
// the program's identity, registered on the session bus at the first
// notification, so a program that never alerts never touches the bus. Where
// there is no bus to register on, one WARN line says so and later
// notifications are dropped. GTK thread only.
class DesktopNotifier {
 public:
  DesktopNotifier() = default;
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Shows `summary` and `body`, in place of the one shown before.
  void notify(std::string_view summary, std::string_view body);

 private:
  bool ready();

  GApplication* application_ = nullptr;
  bool unavailable_ = false;
};

}  // namespace depthpane::shell
