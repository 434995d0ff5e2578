#include "ws_client/ws_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "scripted_relay.hpp"

namespace depthpane::ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using depthpane::testing::TestRelay;

// A stop can come at any moment, also when no read is waiting on the socket
// (one has just completed, or has not been taken up yet): the read that
// follows must end at once all the same, or the connection waits for a peer
// that may never speak again.
TEST(WsConnection, AReadAfterAnInterruptEndsAtOnceAndTheCloseFrameStillGoesOut) {
  // Accepts the upgrade, then says nothing.
  TestRelay quiet_relay(R"({"accept":true})");
  asio::io_context io;
  std::optional<WsFrame::Kind> read_kind;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        WsConnection connection(io.get_executor());
        const auto opened = co_await connection.open(quiet_relay.url());
        if (!opened) {
          ADD_FAILURE() << "open failed: " << opened.error();
          co_return;
        }
        connection.interrupt();
        read_kind = (co_await connection.read_frame()).kind;
        co_await connection.send_close();
        closed = true;
      },
      asio::detached);
  io.run_for(10s);
  ASSERT_TRUE(read_kind.has_value()) << "the read still waits for the quiet peer";
  EXPECT_NE(*read_kind, WsFrame::Kind::binary);
  EXPECT_NE(*read_kind, WsFrame::Kind::text);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(quiet_relay.server().wait_until(
      [](const auto& seen) { return !seen.l2.empty() && seen.l2[0].close_received; }, 10s));
}

}  // namespace
}  // namespace depthpane::ws_client
