#include "runtime/redact.hpp"

namespace depthpane {

std::string redact_api_key(std::string_view url) {
  static constexpr std::string_view kName = "api_key=";
  static constexpr std::string_view kRedacted = "[REDACTED]";
  // The key is appended after "?" or "&" wherever those stand, also behind a
  // fragment or a second "?", and the relay may still read it there: redact
  // every parameter of that name, not only those of a well-formed query.
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos)
    return std::string(url);
  std::string out(url.substr(0, query));
  std::size_t i = query;
  while (i < url.size()) {
    const char c = url[i];
    out.push_back(c);
    ++i;
    if ((c == '?' || c == '&' || c == '#') && url.substr(i).starts_with(kName)) {
      out.append(kName);
      out.append(kRedacted);
      i += kName.size();
      while (i < url.size() && url[i] != '&' && url[i] != '#')
        ++i;
    }
  }
  return out;
}

}  // namespace depthpane
