#include "settings/endpoint_url.hpp"

#include <algorithm>
#include <vector>

namespace depthpane::app {

namespace {

constexpr std::string_view kKeyName = "api_key";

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
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits stand for one byte; anything else, a "%" that does
// not start such a triple included, is taken as written (so is "+").
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One parameter of a query or fragment, with the separator written before it.
struct Parameter {
  char separator;  // '?', '&' or '#'
  std::string_view text;
  bool is_key;
  bool in_fragment;
};

std::size_t find_or_end(std::string_view text, std::string_view any_of, std::size_t from) {
  return std::min(text.find_first_of(any_of, from), text.size());
}

// The parameters from `start` (the URL's first "?" or "#") on. A parameter
// ends at the next "&" or "#", and at a stray "?" too unless it is a key,
// whose value may hold "?" (the relay reads it that way).
std::vector<Parameter> parameters_from(std::string_view url, std::size_t start) {
  std::vector<Parameter> parameters;
  bool in_fragment = false;
  for (std::size_t at = start; at < url.size();) {
    const char separator = url[at];
    in_fragment = in_fragment || separator == '#';
    const std::size_t begin = at + 1;
    const std::size_t name_end = find_or_end(url, "=&#", begin);
    const bool is_key = percent_decoded(url.substr(begin, name_end - begin)) == kKeyName;
    const std::size_t end = find_or_end(url, is_key ? "&#" : "?&#", begin);
    parameters.push_back({separator, url.substr(begin, end - begin), is_key, in_fragment});
    at = end;
  }
  return parameters;
}

std::string key_value(std::string_view parameter) {
  const auto equals = parameter.find('=');
  return equals == std::string_view::npos ? std::string()
                                          : percent_decoded(parameter.substr(equals + 1));
}

}  // namespace

UrlWithoutKey without_api_key(std::string_view url) {
  const std::size_t start = find_or_end(url, "?#", 0);
  UrlWithoutKey result{std::string(url.substr(0, start)), std::nullopt};
  // Once a query's or fragment's first parameters are gone, the next one
  // kept opens it with "?" or "#"; one left with nothing kept disappears.
  bool query_opened = false;
  bool fragment_opened = false;
  for (const auto& parameter : parameters_from(url, start)) {
    if (parameter.is_key) {
      if (!result.api_key && !parameter.in_fragment) {
        if (auto value = key_value(parameter.text); !value.empty())
          result.api_key = std::move(value);
      }
      continue;
    }
    bool& opened = parameter.in_fragment ? fragment_opened : query_opened;
    result.url.push_back(opened ? parameter.separator : parameter.in_fragment ? '#' : '?');
    opened = true;
    result.url.append(parameter.text);
  }
  return result;
}

std::string with_api_key(const std::string& url, const std::optional<std::string>& api_key) {
  auto bare = without_api_key(url);
  const auto& key = api_key ? api_key : bare.api_key;
  if (!key)
    return std::move(bare.url);
  // The key goes into the query, before any fragment, which the WebSocket
  // client never sends.
  const auto fragment = std::min(bare.url.find('#'), bare.url.size());
  const std::string_view head = std::string_view(bare.url).substr(0, fragment);
  const char* separator = head.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  std::string out(head);
  out.append(separator);
  out.append(percent_encoded(*key));
  out.append(bare.url, fragment);
  return out;
}

std::optional<std::string> take_embedded_api_key(std::optional<std::string> api_key,
                                                 std::initializer_list<std::string*> urls) {
  for (std::string* url : urls) {
    auto bare = without_api_key(*url);
    *url = std::move(bare.url);
    if (!api_key)
      api_key = std::move(bare.api_key);
  }
  return api_key;
}

}  // namespace depthpane::app
