#pragma once

#include <webkit2/webkit2.h>

namespace depthpane::shell {

// Lets WebKit's WebDriver drive `view`, the window's own web view: a session
// that starts gets this view as its browsing context, and closing the
// context closes the window. Test programs only; the view must have been
// created as controlled by automation.
void allow_automation(WebKitWebContext* context, WebKitWebView* view);

}  // namespace depthpane::shell
