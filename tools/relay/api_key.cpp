/*
 * Decides whether a request carries the configured API key. For a request target, the query is
 * split at '&', names and values are percent-decoded, and the digest of each api_key value is
 * compared with that of the expected key. A key that arrives on its own goes straight to the
 * comparison. No state is kept between calls.
 */
#include "relay/api_key.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace depthpane::relay {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" becomes 4 * 16 + 1 = 65, 'A'. A '%' without two hex digits after it, as in "50%" or
    // "%4", is kept as plain text, and '+' is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

// Comparing digests keeps the time independent of where the texts differ
// and of their lengths.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char digest_a[SHA256_DIGEST_LENGTH];
  unsigned char digest_b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), digest_a);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), digest_b);
  return CRYPTO_memcmp(digest_a, digest_b, SHA256_DIGEST_LENGTH) == 0;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::vector<std::string> query_values(std::string_view target, std::string_view name) {
  std::vector<std::string> values;
  const auto question = target.find('?');
  if (question == std::string_view::npos)
    return values;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto equals = pair.find('=');
    if (percent_decode(pair.substr(0, equals)) != name)
      continue;
    // A bare "api_key" without '=' counts as present with an empty value, so it takes part in the
    // check.
    values.push_back(equals == std::string_view::npos ? std::string{}
                                                      : percent_decode(pair.substr(equals + 1)));
  }
  return values;
}

bool api_key_accepted(std::string_view target, const std::optional<std::string>& expected) {
  if (!expected)
    return true;
  const auto values = query_values(target, "api_key");
  // With a key configured, a target without any api_key value is refused.
  bool accepted = !values.empty();
  // The comparison stands left of && so that it runs for every value, even after one has already
  // failed.
  for (const auto& value : values)
    accepted = equal_in_constant_time(value, *expected) && accepted;
  return accepted;
}

bool api_key_matches(std::string_view key, const std::optional<std::string>& expected) {
  return !expected || equal_in_constant_time(key, *expected);
}

}  // namespace depthpane::relay
