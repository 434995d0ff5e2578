/*
 * Appends the key to the relay address as a query parameter, first encoding it byte by byte
 * through a test for the characters that may stand as they are.
 */
#include "app/endpoint_url.hpp"

namespace depthpane::app {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // "&" is 0x26, so its high half gives 2 and its low half 6: "%26". The loop variable is
      // unsigned, which keeps both table indexes within 0 to 15 for bytes above 0x7F.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  if (!api_key)
    return url;
  const char* separator = url.find('?') == std::string::npos ? "?api_key=" : "&api_key=";
  return url + separator + percent_encoded(*api_key);
}

}  // namespace depthpane::app
