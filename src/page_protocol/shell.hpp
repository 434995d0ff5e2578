#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::app {

// What the core needs from the front end that hosts the page. The core never
// sees the window toolkit; the GTK window and the headless front end each
// implement this.
class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers one event with its JSON payload to the page. Callable from any
  // runtime thread. Events must reach the page in the order of the calls, and
  // an event whose call returned before a command finished must reach the
  // page before that command's result: the connect procedure relies on this
  // so that no event of an old connection shows up after `connect` returned.
  // Delivery failures are the shell's own business; the core ignores them.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The same, for an event a shell may leave out in favour of a newer one of
  // its name (a book, a trade beyond what time and sales shows): `payload`
  // is called only for an event that is sent. Plain shells send it at once.
  virtual void emit_unless_replaced(std::string_view event, std::function<std::string()> payload) {
    emit(event, payload());
  }

  // Tells the desktop of an alert when the window does not have the focus
  // (the page shows it anyway). Without a desktop to tell, nothing happens.
  virtual void notify_desktop(std::string_view /*summary*/, std::string_view /*body*/) {}

  // Sets the title of the window labelled `main`; a missing window is ignored.
  virtual void set_main_title(std::string_view title) = 0;

  // Keeps the calling window above other windows, or stops doing so.
  virtual Result<void> set_always_on_top(bool enabled) = 0;

  // Closes the calling window, which ends the front end.
  virtual Result<void> close_window() = 0;

  // The shell's name, for the start-up line.
  virtual std::string_view name() const = 0;
};

}  // namespace depthpane::app
