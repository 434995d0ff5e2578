/*
 * Checks `parse_endpoint` through two tables, one of URLs with the parts they split into and one
 * of URLs with the exact error text. The result holds either an `Endpoint` or an error string, so
 * each test asserts which one it has before reading it. A last test makes sure that error texts
 * don't repeat secrets from the URL.
 */
#include "ws_client/endpoint.hpp"

#include <gtest/gtest.h>

namespace depthpane::ws_client {
namespace {

// `expected` lists, in order, whether the scheme is wss, the host without brackets, the port, the
// host as written with any explicit port, and the path with its query.
struct Good {
  const char* url;
  Endpoint expected;
};

class ParseEndpoint : public ::testing::TestWithParam<Good> {};

TEST_P(ParseEndpoint, Parts) {
  auto parsed = parse_endpoint(GetParam().url);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseEndpoint,
    ::testing::Values(
        Good{"ws://127.0.0.1:30083/api/ws/l2?api_key=k",
             {false, "127.0.0.1", "30083", "127.0.0.1:30083", "/api/ws/l2?api_key=k"}},
        Good{"wss://relay.example:8443/api/ws/l2",
             {true, "relay.example", "8443", "relay.example:8443", "/api/ws/l2"}},
        Good{"WSS://Relay.Example/x", {true, "Relay.Example", "443", "Relay.Example", "/x"}},
        Good{"ws://host", {false, "host", "80", "host", "/"}},
        Good{"ws://host:", {false, "host", "80", "host", "/"}},
        Good{"ws://host?api_key=k", {false, "host", "80", "host", "/?api_key=k"}},
        Good{"ws://host/p?a=1#frag", {false, "host", "80", "host", "/p?a=1"}},
        Good{"ws://[::1]:9000/l2", {false, "::1", "9000", "[::1]:9000", "/l2"}},
        Good{"ws://[::1]/l2", {false, "::1", "80", "[::1]", "/l2"}}));

struct Bad {
  const char* url;
  const char* error;
};

class RejectEndpoint : public ::testing::TestWithParam<Bad> {};

TEST_P(RejectEndpoint, ErrorText) {
  auto parsed = parse_endpoint(GetParam().url);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// Ports 0 and 65536 lie just outside the accepted range, and "8o" must not be read as 8. Text
// without a valid scheme in front of "://" gets its own error, which doesn't quote it.
INSTANTIATE_TEST_SUITE_P(
    Table, RejectEndpoint,
    ::testing::Values(Bad{"http://host/l2?api_key=secret", "unsupported URL scheme: http"},
                      Bad{"quic://host:4433", "unsupported URL scheme: quic"},
                      Bad{"host:30083/l2?api_key=secret", "URL has no scheme"},
                      Bad{"://host", "URL has no scheme"}, Bad{"w s://host", "URL has no scheme"},
                      Bad{"ws:///l2", "URL has no host"}, Bad{"ws://:80/l2", "URL has no host"},
                      Bad{"ws://host:0/", "URL port is invalid"},
                      Bad{"ws://host:65536/", "URL port is invalid"},
                      Bad{"ws://host:8o/", "URL port is invalid"},
                      Bad{"ws://[::1/", "URL host has an unterminated IPv6 literal"},
                      Bad{"ws://[::1]x/", "URL host is malformed"},
                      Bad{"ws://user:secret@host/", "URL user information is not supported"}));

TEST(RejectEndpoint, ErrorsNeverQuoteTheKey) {
  // The three URLs fail at different points: an unsupported scheme, no scheme at all, and a bad
  // port. The word stands once in the query, once as the whole text and once as the port.
  for (const char* url : {"http://h/?api_key=SECRET", "SECRET", "ws://h:SECRET/?api_key=SECRET"}) {
    auto parsed = parse_endpoint(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error().find("SECRET"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace depthpane::ws_client
