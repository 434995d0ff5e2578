// An API key typed into a URL: taken out of the URL, kept as the key when no
// other key was given, and sent to the relay exactly once.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/endpoint_url.hpp"
#include "startup/launch_config.hpp"

namespace depthpane::app {
namespace {

TEST(WithoutApiKey, TakesEveryKeyOutAndLeavesTheRestAsWritten) {
  struct Case {
    const char* url;
    const char* bare;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"ws://h/l2", "ws://h/l2", std::nullopt},
      {"ws://h/l2?api_key=k1", "ws://h/l2", "k1"},
      {"ws://h/l2?feed=2&api_key=k1&depth=5", "ws://h/l2?feed=2&depth=5", "k1"},
      {"ws://h/l2?api_key=k1&feed=2", "ws://h/l2?feed=2", "k1"},
      {"ws://h/l2?feed=2&api_key=k1", "ws://h/l2?feed=2", "k1"},
      // Every copy goes; the first one counts.
      {"ws://h/l2?api_key=k1&api_key=k2&feed=2", "ws://h/l2?feed=2", "k1"},
      // An empty value is no key.
      {"ws://h/l2?api_key=&api_key=k2", "ws://h/l2", "k2"},
      {"ws://h/l2?api_key&x=1", "ws://h/l2?x=1", std::nullopt},
      // The relay decodes names and values.
      {"ws://h/l2?api%5Fkey=k1&x=1", "ws://h/l2?x=1", "k1"},
      {"ws://h/l2?api_key=a%20b%26c%3D+d%zz", "ws://h/l2", "a b&c=+d%zz"},
      // A key's value runs to the next "&": it may hold "?".
      {"ws://h/l2?api_key=k?x=1&y", "ws://h/l2?y", "k?x=1"},
      // After a stray "?" (where the log redaction looks too).
      {"ws://h/l2?feed=2?api_key=k1&y=3", "ws://h/l2?feed=2&y=3", "k1"},
      // In the fragment: taken out, but never sent, so not the key.
      {"ws://h/l2?feed=2#api_key=k1", "ws://h/l2?feed=2", std::nullopt},
      {"ws://h/l2#top&api_key=k1&x", "ws://h/l2#top&x", std::nullopt},
      {"ws://h/l2?api_key=k1#top", "ws://h/l2#top", "k1"},
      // Other parameters stay byte for byte: empty ones, escapes, look-alikes.
      {"ws://h/l2?a=1&&b=%41&my_api_key=x&api_keys=y&API_KEY=z",
       "ws://h/l2?a=1&&b=%41&my_api_key=x&api_keys=y&API_KEY=z", std::nullopt},
      {"ws://h/l2?", "ws://h/l2?", std::nullopt},
      {"ws://h/api_key=k/l2", "ws://h/api_key=k/l2", std::nullopt},
      {"quic://relay:4433?api_key=k1", "quic://relay:4433", "k1"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = without_api_key(c.url);
    EXPECT_EQ(split.url, c.bare) << c.url;
    EXPECT_EQ(split.api_key, c.key) << c.url;
  }
}

TEST(WithApiKey, TheUrlForTheRelayCarriesExactlyOneKey) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"ws://h/l2?feed=2&api_key=url&depth=5", std::nullopt,
       "ws://h/l2?feed=2&depth=5&api_key=url"},
      // The key given on its own wins over the one in the URL.
      {"ws://h/l2?feed=2&api_key=url&depth=5", "typed", "ws://h/l2?feed=2&depth=5&api_key=typed"},
      {"ws://h/l2?api_key=url", "typed", "ws://h/l2?api_key=typed"},
      {"ws://h/l2?api_key=one&api_key=two", std::nullopt, "ws://h/l2?api_key=one"},
      {"ws://h/l2?api_key=url", "", "ws://h/l2?api_key="},
      {"ws://h/l2?api_key=", std::nullopt, "ws://h/l2"},
      // Decoded when taken out, encoded again when sent: the relay reads the
      // same key as before.
      {"ws://h/l2?api_key=a%2Bb", std::nullopt, "ws://h/l2?api_key=a%2Bb"},
      {"ws://h/l2?api_key=a+b", std::nullopt, "ws://h/l2?api_key=a%2Bb"},
      // The key goes into the query, never behind the fragment.
      {"ws://h/l2?x=1#frag", "k", "ws://h/l2?x=1&api_key=k#frag"},
      {"ws://h/l2#a?b", "k", "ws://h/l2?api_key=k#a?b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(WithApiKey, AppendsTheKeyAfterQuestionMarkOrAmpersand) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* expected;
  };
  const Case cases[] = {
      {"ws://h:30083/api/ws/l2", std::nullopt, "ws://h:30083/api/ws/l2"},
      {"ws://h:30083/api/ws/l2", "k1", "ws://h:30083/api/ws/l2?api_key=k1"},
      {"ws://h/api/ws/l2?x=1", "k1", "ws://h/api/ws/l2?x=1&api_key=k1"},
      {"ws://h/a?b", "", "ws://h/a?b&api_key="},
      {"ws://h/a", "", "ws://h/a?api_key="},
      {"ws://h/a", "Az09-._~", "ws://h/a?api_key=Az09-._~"},
      {"ws://h/a", "a b&c=d", "ws://h/a?api_key=a%20b%26c%3Dd"},
      {"ws://h/a", "x#y+z%1/?", "ws://h/a?api_key=x%23y%2Bz%251%2F%3F"},
      {"ws://h/a", "\xc3\xa9\x7f", "ws://h/a?api_key=%C3%A9%7F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_api_key(c.url, c.key), c.expected) << c.url;
}

TEST(LaunchConfig, AKeyInAUrlIsTakenOutAndCountsOnlyWithoutAnotherKey) {
  struct Case {
    const char* name;
    std::optional<std::string> typed_key;  // --api-key
    std::optional<std::string> saved_key;  // the credential store's (or the file's)
    std::string typed_remote;
    std::optional<std::string> saved_remote;
    std::string luld_ws_url;
    std::string quic_url;
    std::optional<std::string> expected_key;
  };
  const std::string l2 = "ws://127.0.0.1:9/api/ws/l2";
  const std::string luld = "ws://127.0.0.1:9/api/ws/luld";
  const std::string quic = "quic://127.0.0.1:4433";
  const Case cases[] = {
      {"in the L2 URL", {}, {}, l2 + "?api_key=l2-key", {}, luld, quic, "l2-key"},
      {"in the LULD URL", {}, {}, l2, {}, luld + "?api_key=luld-key", quic, "luld-key"},
      {"in the QUIC URL", {}, {}, l2, {}, luld, quic + "?api_key=quic-key", "quic-key"},
      {"in every URL: the L2 URL's",
       {},
       {},
       l2 + "?api_key=l2-key",
       {},
       luld + "?api_key=luld-key",
       quic + "?api_key=quic-key",
       "l2-key"},
      {"--api-key wins", "typed-key", {}, l2 + "?api_key=l2-key", {}, luld, quic, "typed-key"},
      {"a saved key wins",
       "typed-key",
       "saved-key",
       l2 + "?api_key=l2-key",
       {},
       luld,
       quic,
       "saved-key"},
      {"in a saved URL (an older file)",
       {},
       {},
       l2,
       l2 + "?api_key=old-key",
       luld,
       quic,
       "old-key"},
      {"in a saved URL, --api-key given",
       "typed-key",
       {},
       l2,
       l2 + "?api_key=old-key",
       luld,
       quic,
       "typed-key"},
      {"nowhere", {}, {}, l2, {}, luld, quic, std::nullopt},
  };
  for (const auto& c : cases) {
    Args args = default_args();
    args.api_key = c.typed_key;
    args.remote = c.typed_remote;
    args.luld_ws_url = c.luld_ws_url;
    args.quic_url = c.quic_url;
    const LaunchConfig config =
        make_launch_config(args, SavedSettings{.remote = c.saved_remote, .api_key = c.saved_key});
    EXPECT_EQ(config.api_key, c.expected_key) << c.name;
    EXPECT_EQ(config.remote, l2) << c.name;
    EXPECT_EQ(config.luld_ws_url, luld) << c.name;
    EXPECT_EQ(config.quic_url, quic) << c.name;
  }
}

}  // namespace
}  // namespace depthpane::app
