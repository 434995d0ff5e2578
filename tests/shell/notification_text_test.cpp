/*
 * Runs a table of texts through notification_text and compares the results: angle brackets and
 * ampersands are dropped, the words and quotes between them stay, and an empty text stays empty.
 */
#include "shell/notification_text.hpp"

#include <gtest/gtest.h>

namespace depthpane::shell {
namespace {

TEST(NotificationText, MarkupFromTheFeedDoesNotReachTheDesktop) {
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const auto& c : {
           Case{"ABAT print of 12000 at 12.48 on NSDQ", "ABAT print of 12000 at 12.48 on NSDQ"},
           Case{"ABAT print of 1 at 1.00 on <img src=\"http://x/\">",
                "ABAT print of 1 at 1.00 on img src=\"http://x/\""},
           Case{"<a href='x'>ABAT</a> &amp; more", "a href='x'ABAT/a amp; more"},
           Case{"", ""},
       })
    EXPECT_EQ(notification_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace depthpane::shell
