// The relay end to end on loopback, seen through an independent WebSocket
// client (Beast).

#include "relay/relay_server.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <set>

#include "relay/market.hpp"
#include "runtime/log.hpp"
#include "ws_test_client.hpp"

namespace depthpane::relay {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::WsTestClient;
using Json = nlohmann::json;
namespace websocket = boost::beast::websocket;

// Upper limit for waits on the relay's recorded state, and for connecting in most refusal cases.
// It is a failure bound, not a delay the tests count on.
constexpr auto kWait = 5000ms;

// Throws on malformed input and on bytes left over after the first value, which is what
// from_msgpack does by default. Each decoded frame must therefore hold exactly one complete
// message, or the test fails with an exception.
Json decode(const std::string& bytes) {
  return Json::from_msgpack(bytes);
}

// The symbol is pasted in unescaped, so it must contain no quote or backslash. Several tests
// compare the texts the relay recorded with this exact string, so spacing and key order matter as
// well.
std::string subscribe_text(const std::string& symbol) {
  return R"({"action":"subscribe","symbol":")" + symbol + "\"}";
}

// Gives each test its own log sink and a slot for one running relay. Tests configure the relay
// through start() or start_with(), connect clients to port_, then check what the client received
// against relay.observe() and logged().
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // spdlog's registry is process-wide, so loggers left by an earlier test are removed before new
    // ones are installed over this test's sink.
    spdlog::drop_all();
    // A ring buffer holds the latest 4096 lines and drops the oldest beyond that. A test that logs
    // more could lose an early line it wants to find.
    log_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
    ASSERT_TRUE(log::install_logging({log_}, spdlog::level::debug));
  }
  void TearDown() override {
    // The relay is destroyed before the loggers are dropped, so anything it logs while shutting
    // down still meets the setup made in SetUp().
    relay_.reset();
    spdlog::drop_all();
  }

  // Starts a relay on a free loopback port.
  RelayServer& start(RelayOptions options) {
    // Port 0 lets the system pick a free port, whatever the caller had set, so runs in parallel do
    // not collide. The real number comes back from start() below.
    options.port = 0;
    // A second call in the same test destroys the previous relay here, so references returned by
    // earlier calls become invalid.
    relay_ = std::make_unique<BackgroundRelay>(std::move(options));
    auto port = relay_->start();
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // On failure port_ is reset to 0 instead of keeping the number of an earlier relay.
    EXPECT_TRUE(port) << port.error();
    port_ = port ? *port : 0;
    return relay_->server();
  }

  // Takes a script with one JSON object per line. The parsed scenario replaces any already in
  // options, while the other options pass through to start() unchanged.
  RelayServer& start_with(const char* scenario_text, RelayOptions options = {}) {
    auto scenario = Scenario::parse(scenario_text);
    EXPECT_TRUE(scenario) << scenario.error();
    options.scenario = std::move(*scenario);
    return start(std::move(options));
  }

  // Joins the retained lines, oldest first, so one find() can search the whole log, both for text
  // that must appear and for text that must not.
  std::string logged() const {
    std::string all;
    for (const auto& line : log_->last_formatted())
      all += line;
    return all;
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_;
  std::unique_ptr<BackgroundRelay> relay_;
  std::uint16_t port_ = 0;
};

// Checks the fixed opening first: a Status text, then snapshot, contract_info and rt_volume with
// seq 1 to 3. After that the order is up to the generator, so the loop only collects what turns up
// until it has seen enough.
TEST_F(RelayTest, LiveMarketSessionCarriesEveryKindAndPings) {
  auto& relay = start({.seed = 9, .messages_per_second = 20000, .ping_interval = 30ms});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text(subscribe_text("AAPL")));

  Frame frame;
  ASSERT_FALSE(client.read(frame));
  ASSERT_FALSE(frame.binary);
  // Both sides are parsed before comparing, so key order and spacing in the Status text do not
  // matter.
  EXPECT_EQ(Json::parse(frame.data),
            Json::parse(R"({"type":"Status","message":"subscribed to AAPL","symbol":"AAPL"})"));

  std::string bytes;
  ASSERT_FALSE(client.read_binary(bytes));
  const Json snapshot = decode(bytes);
  EXPECT_EQ(snapshot["seq"], 1);
  EXPECT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["symbol"], "AAPL");
  for (const char* side : {"bids", "asks"}) {
    // A set, because several entries on one side may share a price. The limits below apply to
    // distinct price levels, not to the number of entries.
    std::set<double> prices;
    for (const auto& entry : snapshot[side]) {
      prices.insert(entry["price"].get<double>());
      EXPECT_EQ(entry["side"], side == std::string("bids") ? "bid" : "ask");
    }
    EXPECT_GE(prices.size(), std::size_t{SyntheticMarket::kMinLevels}) << side;
    EXPECT_LE(prices.size(), std::size_t{SyntheticMarket::kMaxLevels}) << side;
  }
  ASSERT_FALSE(client.read_binary(bytes));
  EXPECT_EQ(decode(bytes), Json::parse(R"({"seq":2,"type":"contract_info","symbol":"AAPL",
      "long_name":"Apple Inc","industry":"Technology","category":"Computers"})"));
  ASSERT_FALSE(client.read_binary(bytes));
  EXPECT_EQ(decode(bytes)["type"], "rt_volume");
  EXPECT_EQ(decode(bytes)["seq"], 3);

  std::map<std::string, int> kinds;
  std::set<int> operations;
  int pings = 0;
  std::uint64_t last_seq = 3;
  // Runs until two pings, four message kinds and all three depth operations have been seen, in
  // whatever order they come. The cap on last_seq at the end of the body turns a kind that never
  // arrives into a failure instead of an endless loop.
  while (pings < 2 || kinds.size() < 4 || operations.size() < 3) {
    ASSERT_FALSE(client.read(frame)) << "kinds seen: " << kinds.size();
    if (!frame.binary) {
      ASSERT_EQ(frame.data, R"({"type":"Ping"})");
      ++pings;
      ASSERT_FALSE(client.send_text(R"({"action":"pong"})"));
      continue;
    }
    const Json message = decode(frame.data);
    // Sequence numbers must rise by exactly one, starting with 4 after the three opening messages.
    // Pings are text frames without a number and are skipped above, so they leave no gap.
    ASSERT_EQ(message["seq"], last_seq + 1);
    last_seq = message["seq"];
    EXPECT_EQ(message["symbol"], "AAPL");
    ++kinds[message["type"]];
    if (message["type"] == "depth")
      operations.insert(message["operation"].get<int>());
    if (message["type"] == "trade") {
      EXPECT_TRUE(message.contains("time") && message["time"].is_string());
      EXPECT_GT(message["size"].get<std::int64_t>(), 0);
    }
    ASSERT_LT(last_seq, 100000u) << "some kind never came";
  }
  // Counting began after the opening, so a snapshot here would mean that the book was sent again
  // without a new subscribe.
  EXPECT_EQ(kinds.count("snapshot"), 0u);
  EXPECT_TRUE(kinds.count("depth") && kinds.count("trade") && kinds.count("rt_volume") &&
              kinds.count("depth_status"));
  EXPECT_EQ(operations, (std::set<int>{0, 1, 2}));

  ASSERT_TRUE(relay.wait_for_text_count(3, kWait));  // subscribe and two pongs
  const auto seen = relay.observe();
  ASSERT_EQ(seen.l2.size(), 1u);
  EXPECT_EQ(seen.l2[0].texts[0], subscribe_text("AAPL"));
  EXPECT_EQ(seen.l2[0].texts[1], R"({"action":"pong"})");
  EXPECT_TRUE(seen.l2[0].upgraded);
  // At least, not exactly: the relay keeps sending while the test looks, so it can be ahead of
  // what the client has read.
  EXPECT_GE(seen.l2_messages_sent, last_seq);
}

TEST_F(RelayTest, SameSeedAndSymbolReplayTheSameMessages) {
  start({.seed = 4, .messages_per_second = 50000, .ping_interval = 0ms});
  // Opens a fresh connection per call and collects its first 300 binary messages. A read error
  // ends the list early; the size check on the first list keeps two equally short lists from
  // passing as a match.
  auto first_messages = [&](const std::string& symbol) {
    WsTestClient client;
    EXPECT_FALSE(client.connect(port_, "/api/ws/l2"));
    EXPECT_FALSE(client.send_text(subscribe_text(symbol)));
    std::vector<Json> out;
    for (int i = 0; i < 300; ++i) {
      std::string bytes;
      if (client.read_binary(bytes))
        break;
      Json message = decode(bytes);
      message.erase("time");  // wall clock
      out.push_back(std::move(message));
    }
    return out;
  };
  const auto a = first_messages("NVDA");
  ASSERT_EQ(a.size(), 300u);
  EXPECT_EQ(a, first_messages("NVDA"));
  EXPECT_NE(a, first_messages("TSLA"));
}

TEST_F(RelayTest, SecondSubscribeSwitchesTheSymbol) {
  start({.messages_per_second = 100});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text(subscribe_text("AAPL")));
  std::string bytes;
  ASSERT_FALSE(client.read_binary(bytes));
  ASSERT_EQ(decode(bytes)["symbol"], "AAPL");
  ASSERT_FALSE(client.send_text(subscribe_text("MSFT")));
  // AAPL messages sent before the switch may still be on their way, so they are skipped up to the
  // next snapshot. If none comes within 100 messages, bytes holds some other kind and the type
  // check after the loop fails.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(client.read_binary(bytes));
    if (decode(bytes)["type"] == "snapshot")
      break;
  }
  EXPECT_EQ(decode(bytes)["type"], "snapshot");
  EXPECT_EQ(decode(bytes)["symbol"], "MSFT");
}

TEST_F(RelayTest, LuldEndpointSendsBandsAndPings) {
  auto& relay = start({.ping_interval = 20ms, .luld_interval = 20ms});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/luld"));
  ASSERT_FALSE(client.send_text(subscribe_text("TSLA")));
  int bands = 0, pings = 0;
  // Bands and pings share the connection and interleave freely, so the loop counts both and stops
  // only once it has three bands and one ping.
  while (bands < 3 || pings < 1) {
    std::string text;
    ASSERT_FALSE(client.read_text(text));
    const Json message = Json::parse(text);
    if (message["type"] == "Ping") {
      ++pings;
      continue;
    }
    ASSERT_EQ(message["type"], "Luld") << text;
    const auto& data = message["data"];
    EXPECT_EQ(data["symbol"], "TSLA");
    EXPECT_EQ(data["indicator"], "A");
    // The upper band must be more than 5% above the lower one: with limit_down at 100, limit_up
    // has to exceed 105.
    EXPECT_LT(data["limit_down"].get<double>() * 1.05, data["limit_up"].get<double>());
    ++bands;
  }
  // The relay records connections per endpoint, so this one appears under luld and leaves l2
  // empty.
  EXPECT_EQ(relay.observe().luld.size(), 1u);
  EXPECT_TRUE(relay.observe().l2.empty());
}

TEST_F(RelayTest, ApiKeyIsCheckedAndNeverLogged) {
  auto& relay = start({.api_key = "s3cret-key"});
  struct Case {
    std::string target;
    unsigned refused;  // 0: accepted
  };
  // Covers a missing key, a wrong one, one that is a character short, the right one, and the right
  // one with its hyphen written as %2D. The short key shows that a matching prefix is not enough,
  // the last that the query value is percent-decoded before the comparison.
  const Case cases[] = {
      {"/api/ws/l2", 401},
      {"/api/ws/l2?api_key=guess-key", 401},
      {"/api/ws/luld?api_key=s3cret-ke", 401},
      {"/api/ws/l2?api_key=s3cret-key", 0},
      {"/api/ws/luld?api_key=s3cret%2Dkey", 0},
  };
  for (const auto& c : cases) {
    WsTestClient client;
    const auto ec = client.connect(port_, c.target);
    if (c.refused == 0) {
      EXPECT_FALSE(ec) << c.target << ": " << ec.message();
    } else {
      EXPECT_EQ(ec, websocket::error::upgrade_declined) << c.target;
      EXPECT_EQ(client.refused_status(), c.refused) << c.target;
    }
  }
  const auto seen = relay.observe();
  // Three of the five requests are refused and appear only in this counter; the lists below hold
  // just the two accepted connections.
  EXPECT_EQ(seen.key_rejections, 3u);
  EXPECT_EQ(seen.l2.size(), 1u);
  EXPECT_EQ(seen.luld.size(), 1u);
  // Waits until both connections have ended, so that the log read next also covers their closing.
  ASSERT_TRUE(
      relay.wait_until([](const auto& s) { return s.l2[0].ended && s.luld[0].ended; }, kWait));
  const auto lines = logged();
  EXPECT_NE(lines.find("missing or wrong API key"), std::string::npos);
  // Searches for the part that the right key, its shortened form and its percent-encoded form have
  // in common, so none of them can slip into the log unnoticed.
  EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("guess-key"), std::string::npos) << lines;
}

TEST_F(RelayTest, WithoutAKeyEveryRequestIsAccepted) {
  auto& relay = start({});
  EXPECT_EQ(relay.url(Endpoint::l2), "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/l2");
  EXPECT_EQ(relay.url(Endpoint::luld), "ws://127.0.0.1:" + std::to_string(port_) + "/api/ws/luld");
  WsTestClient client;
  EXPECT_FALSE(client.connect(port_, "/api/ws/l2?api_key=whatever"));
}

TEST_F(RelayTest, ListensOnIpv6Loopback) {
  // Uses its own relay instead of start(), which would record a failed start as a test failure.
  // Here a failure means the machine has no IPv6 loopback, and the test is skipped.
  BackgroundRelay relay({.address = "::1", .port = 0});
  auto port = relay.start();
  if (!port)
    GTEST_SKIP() << "no IPv6 loopback here: " << port.error();
  // An IPv6 address stands in brackets in a URL, so that its colons cannot be confused with the
  // one before the port.
  EXPECT_EQ(relay.server().url(Endpoint::l2), "ws://[::1]:" + std::to_string(*port) + "/api/ws/l2");
  EXPECT_NE(logged().find("listening on ws://[::1]:" + std::to_string(*port)), std::string::npos);
}

TEST_F(RelayTest, UnknownPathsAndPlainRequestsAreRefused) {
  start({});
  WsTestClient client;
  EXPECT_EQ(client.connect(port_, "/api/ws/level3"), websocket::error::upgrade_declined);
  EXPECT_EQ(client.refused_status(), 404u);

  // A raw socket sends an ordinary GET without upgrade headers. The relay must answer 426, the
  // HTTP status for "Upgrade Required".
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_});
  const std::string request = "GET /api/ws/l2 HTTP/1.1\r\nHost: x\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reads until the relay closes the connection, which ends in an end-of-file error. Passing ec
  // keeps that expected error from being thrown.
  boost::asio::read(socket, boost::asio::dynamic_buffer(response), ec);  // to the end
  EXPECT_EQ(response.substr(0, 12), "HTTP/1.1 426");
}

TEST_F(RelayTest, ScriptedSequenceGapsRepeatsRawBytesAndClose) {
  auto& relay = start_with(R"({"connection":0}
{"await_subscribe":true}
{"send":{"type":"depth","symbol":"AAPL","position":0,"operation":0,"side":"bid","price":101,"size":100}}
{"next_seq":10}
{"send":{"type":"rt_volume","symbol":"AAPL","total_volume":100,"vwap":101.5}}
{"send":{"type":"rt_volume","symbol":"AAPL","total_volume":200,"vwap":101.5,"seq":10}}
{"send":{"type":"depth_status","symbol":"AAPL","message":"m"}}
{"send_hex":"c1"}
{"send_text":"{\"type\":\"Ping\"}"}
{"await_pong":true}
{"ws_ping":"hello"}
{"send_text":"after pong"}
{"close":1001})");
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text(subscribe_text("AAPL")));
  std::vector<std::uint64_t> seqs;
  std::string bytes;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(client.read_binary(bytes));
    seqs.push_back(decode(bytes)["seq"]);
  }
  // The depth message takes 1, next_seq moves the counter to 10 for the first rt_volume, and the
  // second carries its own 10. That explicit number does not advance the counter, so depth_status
  // gets 11.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 10, 10, 11}));
  ASSERT_FALSE(client.read_binary(bytes));
  // 0xc1 is the one byte MessagePack never uses, so decode() would throw on it. The raw bytes are
  // compared instead.
  EXPECT_EQ(bytes, "\xc1");
  std::string text;
  ASSERT_FALSE(client.read_text(text));
  EXPECT_EQ(text, R"({"type":"Ping"})");
  // The script is held at await_pong until this arrives; without it "after pong" would never be
  // sent.
  ASSERT_FALSE(client.send_text(R"({"action":"pong"})"));
  ASSERT_FALSE(client.read_text(text));  // the ws ping is answered by Beast meanwhile
  EXPECT_EQ(text, "after pong");
  Frame frame;
  EXPECT_EQ(client.read(frame), websocket::error::closed);
  EXPECT_EQ(client.close_code(), std::optional<std::uint16_t>(1001));

  ASSERT_TRUE(
      relay.wait_until([](const auto& s) { return s.l2.size() == 1 && s.l2[0].ended; }, kWait));
  const auto record = relay.observe().l2[0];
  // A WebSocket pong must echo the payload of its ping, so the scripted "hello" comes back.
  EXPECT_EQ(record.ws_pongs, (std::vector<std::string>{"hello"}));
  // Counts the four encoded messages and the raw byte; the two scripted texts are not included.
  // The two texts checked next are those received from the client: the subscribe and the pong.
  EXPECT_EQ(record.messages_sent, 5u);
  EXPECT_EQ(record.texts.size(), 2u);
}

TEST_F(RelayTest, ScriptedRefusalsResetsAndSilence) {
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds timeout;
    bool upgrades;
    boost::system::error_code expected;  // of connect, or of the first read when it upgrades
    unsigned status;
  };
  // Without an accept step the client sees the failure while connecting; with one, connect
  // succeeds and the first read fails. So the same close step shows up as end_of_stream before the
  // upgrade and as a WebSocket close after it. The silent case has a short timeout because it
  // always runs out.
  const Case cases[] = {
      {"reject", R"({"reject":503})", kWait, false, websocket::error::upgrade_declined, 503},
      {"delayed reject", "{\"delay_ms\":30}\n{\"reject\":401}", kWait, false,
       websocket::error::upgrade_declined, 401},
      {"reset before upgrade", R"({"reset":true})", kWait, false,
       boost::asio::error::connection_reset, 0},
      {"close before upgrade", R"({"close":true})", kWait, false,
       boost::beast::http::error::end_of_stream, 0},
      {"never answer", R"({"silent":true})", 300ms, false, boost::asio::error::timed_out, 0},
      {"accept then reset", "{\"accept\":true}\n{\"reset\":true}", kWait, true,
       boost::asio::error::connection_reset, 0},
      {"accept then close", "{\"accept\":true}\n{\"close\":true}", kWait, true,
       websocket::error::closed, 0},
  };
  for (const auto& c : cases) {
    // Each case replaces the relay, so the connection under test is always entry 0 of a fresh
    // record.
    auto& relay = start_with(c.script);
    WsTestClient client;
    const auto ec = client.connect(port_, "/api/ws/l2", c.timeout);
    if (!c.upgrades) {
      EXPECT_EQ(ec, c.expected) << c.name << ": " << ec.message();
      EXPECT_EQ(client.refused_status(), c.status) << c.name;
    } else {
      ASSERT_FALSE(ec) << c.name;
      Frame frame;
      EXPECT_EQ(client.read(frame), c.expected) << c.name;
    }
    ASSERT_TRUE(relay.wait_until([](const auto& s) { return s.l2.size() == 1; }, kWait));
    const auto record = relay.observe().l2[0];
    EXPECT_EQ(record.upgraded, c.upgrades) << c.name;
    // Status 0 marks the cases where no HTTP refusal is sent, so there is no rejected_status to
    // compare.
    if (c.status) {
      EXPECT_EQ(record.rejected_status, std::optional<unsigned>(c.status)) << c.name;
    }
  }
}

TEST_F(RelayTest, MarketStepsShareStateAndCloseAfterCounts) {
  // The first market step sends 1 to 5, then numbering jumps to 100. close_after counts from where
  // it stands in the script, so the second market step gets four more messages, 100 to 103, before
  // the close: nine in all.
  start_with(R"({"market":{"messages":5}}
{"next_seq":100}
{"close_after":4}
{"market":true})",
             {.messages_per_second = 5000});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text(subscribe_text("SPY")));
  std::vector<std::pair<std::uint64_t, std::string>> got;
  for (;;) {
    Frame frame;
    const auto ec = client.read(frame);
    if (ec) {
      EXPECT_EQ(ec, websocket::error::closed);
      break;
    }
    // Text frames are left out, since only binary messages carry a sequence number.
    if (frame.binary) {
      const auto message = decode(frame.data);
      got.emplace_back(message["seq"], message["type"]);
    }
  }
  ASSERT_EQ(got.size(), 9u);
  const std::uint64_t expected_seqs[] = {1, 2, 3, 4, 5, 100, 101, 102, 103};
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].first, expected_seqs[i]);
  EXPECT_EQ(got[0].second, "snapshot");
  EXPECT_EQ(got[1].second, "contract_info");
  for (std::size_t i = 5; i < got.size(); ++i)
    EXPECT_NE(got[i].second, "snapshot") << "the second market step must not reopen";
  // The relay closes here with a close frame that carries no status code, unlike a scripted close
  // with a number such as 1001.
  EXPECT_FALSE(client.close_code().has_value());
}

TEST_F(RelayTest, UnscriptedLastRepeatsTheScriptButLeavesLuldAlone) {
  // Only connection 0 has a script. With "last", connections 1 and 2 run it again, so all three
  // clients read "zero", while the luld client still gets ordinary bands.
  auto& relay = start_with(R"({"unscripted":"last"}
{"connection":0}
{"send_text":"zero"}
{"close":true})",
                           {.luld_interval = 10ms});
  for (int i = 0; i < 3; ++i) {
    WsTestClient client;
    ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
    std::string text;
    ASSERT_FALSE(client.read_text(text));
    EXPECT_EQ(text, "zero");
  }
  WsTestClient luld;
  ASSERT_FALSE(luld.connect(port_, "/api/ws/luld"));
  ASSERT_FALSE(luld.send_text(subscribe_text("AAPL")));
  std::string text;
  ASSERT_FALSE(luld.read_text(text));
  EXPECT_EQ(Json::parse(text)["type"], "Luld");
  EXPECT_EQ(relay.observe().l2.size(), 3u);
}

TEST_F(RelayTest, FirehoseBatchesFramesAndStopsAtTheCount) {
  auto& relay = start_with(R"({"await_subscribe":true}
{"firehose":{"count":10000,"snapshot":true}}
{"close":true})",
                           {.firehose_batch_bytes = 64 * 1024});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text(subscribe_text("AAPL")));
  std::string bytes;
  ASSERT_FALSE(client.read_binary(bytes));
  ASSERT_EQ(decode(bytes)["type"], "snapshot");
  std::uint64_t depth = 0;
  for (;;) {
    Frame frame;
    const auto ec = client.read(frame);
    if (ec) {
      EXPECT_EQ(ec, websocket::error::closed);
      break;
    }
    ASSERT_TRUE(frame.binary);
    const auto message = decode(frame.data);
    ASSERT_EQ(message["type"], "depth");
    // The snapshot has seq 1, so the first depth message, read while depth is 0, must be number 2.
    // Any lost, repeated or reordered frame breaks the match.
    ASSERT_EQ(message["seq"], depth + 2);
    ++depth;
  }
  EXPECT_EQ(depth, 10000u);
  ASSERT_TRUE(
      relay.wait_until([](const auto& s) { return s.l2.size() == 1 && s.l2[0].ended; }, kWait));
  const auto seen = relay.observe();
  EXPECT_EQ(seen.firehose_messages_sent, 10000u);
  // One more than the firehose count, because the snapshot is included here. With 10001 messages,
  // the check below allows at most 200 writes.
  EXPECT_EQ(seen.l2[0].messages_sent, 10001u);
  // About 600 frames fit in 64 KiB: far fewer writes than frames.
  EXPECT_LT(seen.l2[0].writes * 50, seen.l2[0].messages_sent) << seen.l2[0].writes << " writes";
  EXPECT_NE(logged().find("firehose sent 10000 depth messages"), std::string::npos);
}

TEST_F(RelayTest, FirehoseOptionServesEveryConnection) {
  auto& relay = start({.firehose_count = 3000});
  for (int connection = 0; connection < 2; ++connection) {
    WsTestClient client;
    ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
    ASSERT_FALSE(client.send_text(subscribe_text("AAPL")));
    std::string bytes;
    // One snapshot plus 3000 depth messages. Numbering starts over on each connection, so the last
    // one is 3001 both times.
    for (int i = 0; i < 3001; ++i)
      ASSERT_FALSE(client.read_binary(bytes));
    EXPECT_EQ(decode(bytes)["seq"], 3001);
  }
  EXPECT_TRUE(relay.wait_for_messages_sent(6002, kWait));
  // The total of 6002 includes one message per connection that does not belong to the firehose,
  // hence 6000 here.
  EXPECT_EQ(relay.observe().firehose_messages_sent, 6000u);
}

TEST_F(RelayTest, BadInputIsLoggedAndIgnored) {
  auto& relay = start({.messages_per_second = 100, .max_client_message_bytes = 1024});
  WsTestClient client;
  ASSERT_FALSE(client.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(client.send_text("not json at all"));
  ASSERT_FALSE(client.send_text(R"({"action":"dance"})"));
  ASSERT_FALSE(client.send_text("[]"));
  ASSERT_FALSE(client.send_text(R"({"action":"subscribe"})"));
  ASSERT_FALSE(client.send_text(std::string(5000, 'x')));
  ASSERT_FALSE(client.send_binary("\x01\x02"));
  // A subscribe split over two fragments must be joined into one text before it is parsed. As the
  // only valid request, it is also what brings the snapshot.
  ASSERT_FALSE(client.send_text_fragment(R"({"action":"subs)", false));
  ASSERT_FALSE(client.send_text_fragment(R"(cribe","symbol":"AAPL"})", true));
  std::string bytes;
  ASSERT_FALSE(client.read_binary(bytes));
  EXPECT_EQ(decode(bytes)["type"], "snapshot");

  // No wait is needed: the snapshot answers the last thing sent, so all the earlier input has been
  // handled by now.
  const auto record = relay.observe().l2.at(0);
  // Four bad texts and the joined subscribe make five; the binary message has its own counter.
  EXPECT_EQ(record.texts.size(), 5u);  // the oversized one is dropped
  EXPECT_EQ(record.texts.back(), subscribe_text("AAPL"));
  EXPECT_EQ(record.binary_messages_received, 1u);
  const auto lines = logged();
  for (const char* expected :
       {"not JSON", "unknown action \"dance\"", "without an action", "subscribe without a symbol",
        "message of 5000 bytes over the limit of 1024 dropped", "binary message of 2 bytes"})
    EXPECT_NE(lines.find(expected), std::string::npos) << expected;
}

TEST_F(RelayTest, ClientCloseAndStopAreSeen) {
  auto& relay = start({.messages_per_second = 1000});
  WsTestClient leaving;
  ASSERT_FALSE(leaving.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(leaving.close());
  ASSERT_TRUE(
      relay.wait_until([](const auto& s) { return s.l2.size() == 1 && s.l2[0].ended; }, kWait));
  EXPECT_TRUE(relay.observe().l2[0].close_received);
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(relay.observe().l2[0].close_code_received, std::optional<std::uint16_t>(1000));

  WsTestClient staying;
  ASSERT_FALSE(staying.connect(port_, "/api/ws/l2"));
  ASSERT_FALSE(staying.send_text(subscribe_text("AAPL")));
  std::string bytes;
  ASSERT_FALSE(staying.read_binary(bytes));
  relay.stop();
  EXPECT_TRUE(relay.wait_stopped(kWait));
  boost::system::error_code ec;
  // Messages sent before the stop may still be queued, so they are read until an error appears. It
  // must not be a timeout: the client has to notice the end of the connection, not just silence.
  while (!ec)
    ec = staying.read_binary(bytes);
  EXPECT_NE(ec, boost::asio::error::timed_out);
  // A new connection must fail too, which shows that the relay no longer accepts clients after
  // stop().
  WsTestClient late;
  EXPECT_TRUE(late.connect(port_, "/api/ws/l2"));
}

TEST_F(RelayTest, StartReportsBadSettings) {
  struct Case {
    RelayOptions options;
    const char* expected;
  };
  Scenario bad;
  // An HTTP refusal cannot follow an accepted upgrade, so this order of steps must be rejected at
  // start, before any client connects.
  bad.on(0, {step::Accept{}, step::Reject{401}});
  // The second case names a certificate file that does not exist, yet expects the complaint about
  // the missing key: the pair is checked before any file is loaded.
  const Case cases[] = {
      {{.address = "not-an-address"}, "invalid listen address"},
      {{.tls_cert_file = "/nonexistent/cert.pem"}, "both a certificate and a private key"},
      {{.tls_cert_file = "/nonexistent/cert.pem", .tls_key_file = "/nonexistent/key.pem"},
       "cannot load TLS certificate"},
      {{.scenario = bad}, "reject after the upgrade"},
  };
  for (const auto& c : cases) {
    // Built directly, since start() in the fixture expects success.
    BackgroundRelay relay(c.options);
    auto port = relay.start();
    ASSERT_FALSE(port) << c.expected;
    EXPECT_NE(port.error().find(c.expected), std::string::npos) << port.error();
  }
}

}  // namespace
}  // namespace depthpane::relay
