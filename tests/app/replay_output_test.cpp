// What a replay's output sends on from what it held: the newest book, the
// trades, and the alerts with one desktop notification, unless it jumped.

#include "app/replay_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "page_protocol/emit.hpp"
#include "recording_shell.hpp"

namespace depthpane::testing {
namespace {

using app::ReplayOutput;
namespace event_name = app::event_name;

struct Held {
  std::vector<std::string> events;  // names, in order
  std::vector<std::string> notifications;
};

// Holds, lets the replay make two books, `trades` trades and two alerts,
// and releases as a jump or not.
Held release_after(std::size_t trades, bool jump) {
  auto front = std::make_shared<RecordingShell>();
  ReplayOutput output(front);
  output.hold();
  for (int book = 0; book < 2; ++book)
    output.emit_unless_replaced(event_name::kDepthUpdate, [] { return std::string("{}"); });
  for (std::size_t i = 0; i < trades; ++i)
    output.emit_unless_replaced(event_name::kTradeUpdate, [] { return std::string("{}"); });
  for (const char* text : {"first", "second"}) {
    app::emit_event(output, event_name::kAlert, app::Json{{"text", text}});
    output.notify_desktop("ABAT alert", text);
  }
  EXPECT_TRUE(front->events.lines().empty()) << "nothing goes while held";
  EXPECT_TRUE(front->notifications().empty());
  app::ReplayStatusPayload status;
  status.reset = jump;
  output.release(status, false);
  Held held;
  for (const auto& line : front->events.lines())
    held.events.push_back(line["event"]);
  held.notifications = front->notifications();
  return held;
}

std::size_t count(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(ReplayOutput, AlertsGoWithAReleaseButNotWithAJump) {
  const auto played = release_after(3, false);
  EXPECT_EQ(played.events,
            (std::vector<std::string>{"depth-update", "replay-status", "trade-update",
                                      "trade-update", "trade-update", "alert", "alert"}));
  EXPECT_EQ(played.notifications, std::vector<std::string>{"ABAT alert: second"});

  // More trades than time and sales shows: a reset, but no jump.
  const auto fast = release_after(ReplayOutput::kMostTrades + 10, false);
  EXPECT_EQ(count(fast.events, "trade-update"), ReplayOutput::kMostTrades);
  EXPECT_EQ(count(fast.events, "alert"), 2u);
  EXPECT_EQ(fast.notifications.size(), 1u);

  const auto jumped = release_after(3, true);
  EXPECT_EQ(count(jumped.events, "alert"), 0u);
  EXPECT_TRUE(jumped.notifications.empty());
  EXPECT_EQ(count(jumped.events, "depth-update"), 1u);
}

}  // namespace
}  // namespace depthpane::testing
