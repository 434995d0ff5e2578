// wss: the relay's certificate is checked against the system's trusted roots
// and the URL's host. The test CA is made "system-trusted" the way OpenSSL
// lets any program choose its roots, SSL_CERT_FILE, set for this process
// only; the client has no switch that weakens the check.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_relay.hpp"
#include "tls_client_test.hpp"
#include "ws_task_run.hpp"

namespace depthpane::ws_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using depthpane::testing::CertificateRefusal;
using depthpane::testing::TestRelay;
using depthpane::testing::WsTaskRun;
using spdlog::level::info;
using spdlog::level::warn;

const WsFeedOptions kQuickReconnect{100ms};
const std::string kConnected = "L2 WS connected, subscribed to AAPL";
// The wording says 5s although the runs here pass a 100ms option, so this text must match the
// logged line as it stands, not the option.
const std::string kDisconnected = "L2 WS disconnected for AAPL, reconnecting in 5s...";

class WsFeedTaskTls : public testing::TlsClientTest {
 protected:
  WsFeedTaskTls() : TlsClientTest("depthpane::ws_client") {}

  // Being static, it can be called wherever relay options are needed, but it also requires cas_ to
  // be a static member of the base fixture. The address decides which host the relay's URL names,
  // which some refusal cases vary.
  static relay::RelayOptions tls_options(const std::string& set,
                                         std::string address = "127.0.0.1") {
    relay::RelayOptions options = cas_.relay_options(set, std::move(address));
    // The relay's driver spaces its market events by count over rate, so 1000 means about 1 ms per
    // event and the wait for three depth messages stays short.
    options.messages_per_second = 1000;
    return options;
  }
};

TEST_F(WsFeedTaskTls, TrustedCertificateIsAcceptedByAddressAndByName) {
  TestRelay relay("", tls_options("trusted"));
  const std::string by_address = relay.url();
  ASSERT_TRUE(by_address.starts_with("wss://127.0.0.1:")) << by_address;
  // Same relay and port as by_address, so the two runs differ in just the host that the
  // certificate has to cover.
  const std::string by_name =
      "wss://localhost:" + std::to_string(relay.server().port()) + "/api/ws/l2";
  for (const auto& url : {by_address, by_name}) {
    WsTaskRun run("AAPL", url, kQuickReconnect);
    ASSERT_TRUE(run.wait_depth(3)) << url;
  }
  // One connect per URL. A dropped and repeated connection would raise the count above 2, so this
  // also shows that neither run had to reconnect.
  EXPECT_EQ(log.count(info, kConnected), 2u);
  EXPECT_TRUE(client_texts(warn).empty());
}

class RefusedCertificate : public WsFeedTaskTls,
                           public ::testing::WithParamInterface<CertificateRefusal> {};

TEST_P(RefusedCertificate, IsWarnedAboutAndRetried) {
  TestRelay relay("", tls_options(GetParam().cert_set, GetParam().address));
  // The key is put in the URL so that the expected warning below can prove it is redacted before
  // logging.
  WsTaskRun run("AAPL", relay.url() + "?api_key=Secret-Key", kQuickReconnect);
  // A second disconnect line means that the task tried again after the first refusal, which is the
  // retry half of the test.
  ASSERT_TRUE(log.wait_for(info, kDisconnected, 2));
  run.shutdown(true);
  ASSERT_TRUE(run.wait_ended());
  const auto lines = client_texts(warn);
  // A lower bound, because another attempt may fail between the wait above and the shutdown.
  ASSERT_GE(lines.size(), 2u);
  const std::string expected =
      "L2 WS connect failed (" + relay.url() +
      "?api_key=[REDACTED]): certificate verify failed (SSL routines): " + GetParam().reason;
  for (const auto& line : lines)
    EXPECT_EQ(line, expected);
  EXPECT_EQ(log.count(info, kConnected), 0u);
  // Checked from the relay's side as well: a refused certificate must stop the client before it
  // sends its HTTP request, which carries the key.
  EXPECT_TRUE(relay.server().observe().l2.empty()) << "no upgrade request went out";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedCertificate,
                         ::testing::ValuesIn(testing::kCertificateRefusals), testing::refusal_name);

// A bare TLS listener that records the server name each client asked for.
class SniRecorder {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The thread starts in the
  // body and not in the initializer list, because it uses context_ after its certificate is loaded
  // and writes server_name_, which is constructed after thread_.
  explicit SniRecorder(const fs::path& set)
      : context_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file((set / "server.pem").string());
    context_.use_private_key_file((set / "server.key").string(), asio::ssl::context::pem);
    thread_ = std::thread([this] {
      asio::ssl::stream<asio::ip::tcp::socket> stream(io_, context_);
      boost::system::error_code ec;
      // One connection is served per recorder, after which the thread ends.
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec)
        stream.handshake(asio::ssl::stream_base::server, ec);
      const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
      // The library returns null when the client sent no name, and a std::string must not be built
      // from null.
      server_name_ = name ? name : "";
    });
  }
  ~SniRecorder() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Blocks until a client has connected and the handshake has ended. The join also makes the
  // thread's write to server_name_ visible here.
  std::string server_name() {
    thread_.join();
    // Leaves a joinable thread behind, since the destructor joins again and joining a
    // finished-with std::thread throws.
    thread_ = std::thread([] {});
    return server_name_;
  }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::string server_name_;
};

TEST_F(WsFeedTaskTls, ServerNameIsSentForHostNamesOnly) {
  {
    // Each URL gets its own scope and recorder because a recorder accepts a single connection. The
    // run is declared later, so it is destroyed before the listener.
    SniRecorder recorder(cas_.folder("trusted"));
    WsTaskRun run("AAPL", "wss://localhost:" + std::to_string(recorder.port()) + "/api/ws/l2",
                  kQuickReconnect);
    EXPECT_EQ(recorder.server_name(), "localhost");
  }
  {
    // Literal addresses carry no server name.
    SniRecorder recorder(cas_.folder("trusted"));
    WsTaskRun run("AAPL", "wss://127.0.0.1:" + std::to_string(recorder.port()) + "/api/ws/l2",
                  kQuickReconnect);
    EXPECT_EQ(recorder.server_name(), "");
  }
}

}  // namespace
}  // namespace depthpane::ws_client
