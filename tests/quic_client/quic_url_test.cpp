#include "quic_client/quic_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace depthpane::quic_client {
namespace {

namespace ip = boost::asio::ip;
using udp = ip::udp;

TEST(QuicUrl, AcceptedForms) {
  struct Case {
    std::string url;
    QuicUrl expected;
  };
  // The brackets of [::1] are not part of the parsed address. Ports 0 and 65535 are the two ends
  // of the 16-bit range, and both are accepted.
  const std::vector<Case> cases{
      {"quic://127.0.0.1:4433", udp::endpoint(ip::make_address("127.0.0.1"), 4433)},
      {"quic://[::1]:4433", udp::endpoint(ip::make_address("::1"), 4433)},
      {"quic://relay.example:4433", HostAndPort{"relay.example", 4433}},
      {"quic://localhost:0", HostAndPort{"localhost", 0}},
      {"quic://localhost:65535", HostAndPort{"localhost", 65535}},
      // Split at the last colon: whatever stands before it is the host.
      {"quic://a:b:7", HostAndPort{"a:b", 7}},
      // Not quite an address literal: resolved as a name.
      {"quic://127.0.0.1.5:80", HostAndPort{"127.0.0.1.5", 80}},
      {"quic://[::1]:4433:5", HostAndPort{"[::1]:4433", 5}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_quic_url(c.url);
    // The streamed error() is evaluated only if the assertion fails, so a successful result is not
    // asked for its error.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
}

TEST(QuicUrl, RefusedFormsSayWhy) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The scheme is matched in lower case only. The port is whatever follows the last colon, so a
  // query after 4433 becomes part of the port text and fails as a non-digit, while 70000 is all
  // digits but exceeds 65535.
  const std::vector<Case> cases{
      {"relay.example:4433", "QUIC URL must start with quic://"},
      {"QUIC://relay.example:4433", "QUIC URL must start with quic://"},
      {"ws://relay.example:4433", "QUIC URL must start with quic://"},
      {"quic://relay.example", "QUIC URL must include port: relay.example"},
      {"quic://", "QUIC URL must include port: "},
      {"quic://relay.example:70000",
       "Invalid port '70000': number too large to fit in target type"},
      {"quic://relay.example:", "Invalid port '': cannot parse integer from empty string"},
      {"quic://relay.example:44x3", "Invalid port '44x3': invalid digit found in string"},
      {"quic://relay.example:-1", "Invalid port '-1': invalid digit found in string"},
      // A key in the URL never reaches an error text.
      {"quic://relay.example?api_key=s3cret",
       "QUIC URL must include port: relay.example?api_key=[REDACTED]"},
      {"quic://relay.example:4433?api_key=s3cret",
       "Invalid port '4433?api_key=[REDACTED]': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_quic_url(c.url);
    ASSERT_FALSE(parsed) << c.url;
    // Compares the whole text, so a change in wording or in what is redacted fails here.
    EXPECT_EQ(parsed.error(), c.error) << c.url;
  }
}

TEST(QuicUrl, LiteralsNeedNoResolverAndNameThemselves) {
  auto v4 = resolve_quic_url(udp::endpoint(ip::make_address("127.0.0.1"), 4433));
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(v4->remote, udp::endpoint(ip::make_address("127.0.0.1"), 4433));
  EXPECT_EQ(v4->server_name, "127.0.0.1");
  auto v6 = resolve_quic_url(udp::endpoint(ip::make_address("::1"), 4433));
  ASSERT_TRUE(v6) << v6.error();
  // The server name is the bare address, without the brackets or port that the URL form carries.
  EXPECT_EQ(v6->server_name, "::1");
}

TEST(QuicUrl, HostNamesGoToTheSystemResolver) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto resolved = resolve_quic_url(HostAndPort{"localhost", 4433});
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->remote.address().is_loopback()) << resolved->remote.address();
  EXPECT_EQ(resolved->remote.port(), 4433);
  // The name stays the one asked for, not the address it resolved to.
  EXPECT_EQ(resolved->server_name, "localhost");
}

}  // namespace
}  // namespace depthpane::quic_client
