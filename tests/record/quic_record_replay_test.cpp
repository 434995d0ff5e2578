// The round trip over QUIC: depthpane-headless with protocol "quic" records
// the L2 messages its QUIC transport receives (and the LULD bands), and the
// relay replays the recording on its QUIC endpoint at full speed into a
// second client. Runs inside with_test_ca.sh, which makes a throwaway CA the
// trusted root for this process and the clients it starts.

#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include "quic_client/quic_relay_fixture.hpp"
#include "recorded_session.hpp"
#include "recording_files.hpp"
#include "relay/replay_command.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;

void use_test_certificate(relay::RelayOptions& options) {
  options.port = 0;
  options.quic_port = 0;
  options.quic_cert_file = (test_certs("trusted") / "server.pem").string();
  options.quic_key_file = (test_certs("trusted") / "server.key").string();
}

// Runs a QUIC client of `relay` to the end of the session, recording into
// `recording`; what it published.
std::optional<Published> quic_session(const relay::RelayServer& relay,
                                      const std::filesystem::path& recording,
                                      std::vector<std::string> extra = {}) {
  auto arguments = client_arguments(relay, "ABAT", /*quic=*/true);
  arguments.insert(arguments.end(), {"--record", recording.string()});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  HeadlessProcess client(arguments);
  const bool complete = client.out.wait_until(session_complete, 30s);
  EXPECT_TRUE(complete) << client.standard_error();
  Published out = published(client);
  EXPECT_TRUE(exited_cleanly(client)) << client.standard_error();
  if (!complete)
    return std::nullopt;
  return out;
}

TEST(QuicRecordReplay, AQuicSessionIsRecordedAndReplayedOverQuic) {
  ScratchFolder folder;
  const auto recorded_path = folder.file("quic.dprec");
  std::optional<Published> recorded;
  {
    auto options = recording_relay_options(relay::Endpoint::quic);
    use_test_certificate(options);
    relay::BackgroundRelay relay(std::move(options));
    ASSERT_TRUE(relay.start());
    recorded = quic_session(relay.server(), recorded_path, {"--api-key", kRecordingKey});
    ASSERT_TRUE(recorded);
    // Nothing came over the WebSocket: what was recorded came over QUIC.
    EXPECT_TRUE(relay.server().observe().l2.empty());
  }
  auto original = read_recording_file(recorded_path);
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(bytes_of(*original, record::Source::l2).size(), kMarketMessages + 3u);
  EXPECT_EQ(bytes_of(*original, record::Source::luld).size(), static_cast<std::size_t>(kBands));
  EXPECT_EQ(read_bytes(recorded_path).find(kRecordingKey), std::string::npos);

  // The viewer plays the QUIC recording by itself as it was published live.
  {
    HeadlessProcess viewer(viewer_replay_arguments(recorded_path));
    ASSERT_TRUE(replay_to_the_end(viewer)) << viewer.standard_error();
    const Published played = published(viewer);
    ASSERT_TRUE(exited_cleanly(viewer)) << viewer.standard_error();
    EXPECT_EQ(played.events, recorded->events);
    EXPECT_EQ(played.final_book, recorded->final_book);
  }

  relay::RelayOptions options;
  use_test_certificate(options);
  auto prepared = relay::prepare_replay({.file = recorded_path.string(), .speed = "max"}, options);
  ASSERT_TRUE(std::holds_alternative<relay::ReplayReady>(prepared));
  relay::BackgroundRelay replay(std::move(options));
  ASSERT_TRUE(replay.start());
  const auto replayed_path = folder.file("replayed.dprec");
  auto replayed = quic_session(replay.server(), replayed_path);
  ASSERT_TRUE(replayed);
  EXPECT_FALSE(replay.server().observe().quic.empty());

  EXPECT_EQ(replayed->events, recorded->events);
  EXPECT_EQ(replayed->final_book, recorded->final_book);
  EXPECT_NE(recorded->final_book, "");
  auto copy = read_recording_file(replayed_path);
  ASSERT_TRUE(copy) << copy.error();
  for (auto source : {record::Source::l2, record::Source::luld})
    EXPECT_EQ(bytes_of(*copy, source), bytes_of(*original, source));
}

}  // namespace
}  // namespace depthpane::testing
