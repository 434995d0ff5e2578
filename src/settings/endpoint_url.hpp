#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace depthpane::app {

// A URL without its `api_key` parameters, and the key its query carried.
struct UrlWithoutKey {
  std::string url;
  std::optional<std::string> api_key;
};

// Takes every `api_key` parameter out of `url`, wherever the log redaction
// would find one: after the "?" that opens the query, after "&", after a
// stray "?" or in the fragment; the name may be percent-encoded. A key's
// value runs to the next "&" or "#". Every other parameter stays as written
// and in its order. The key returned is the first non-empty value in the
// query (not the fragment, which never reaches the relay), percent-decoded.
UrlWithoutKey without_api_key(std::string_view url);

// The relay URL with exactly one `api_key` query parameter: `api_key` when
// given, else the key `url` itself carried; any `api_key` already in `url`
// is taken out first. The key goes after "&" when the URL keeps a "?"
// anywhere, else after "?". Every byte of the key outside the unreserved
// characters of RFC 3986 (letters, digits, "-", ".", "_", "~") is
// percent-encoded, so a key holding "&", "#", "+", "%", "=" or a blank
// reaches the relay whole and cannot change what the URL says; an empty key
// still adds the parameter. Without any key the URL carries none.
std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key);

// Takes the `api_key` parameters out of each of `urls`, in place, and
// returns the key in force: `api_key` when given, else the first key found,
// in the order of `urls`. This keeps a key typed into a URL out of every
// URL that is kept or saved.
std::optional<std::string> take_embedded_api_key(std::optional<std::string> api_key,
                                                 std::initializer_list<std::string*> urls);

}  // namespace depthpane::app
