#include "runtime/redact.hpp"

namespace depthpane {

std::string redact_api_key(std::string_view url) {
  static constexpr std::string_view kName = "api_key=";
  std::string out;
  out.reserve(url.size());
  std::size_t query = url.find('?');
  if (query == std::string_view::npos)
    return std::string(url);
  out.append(url.substr(0, query + 1));
  std::string_view rest = url.substr(query + 1);
  // Parameters end at '&'; a fragment ends the query.
  std::size_t fragment = rest.find('#');
  std::string_view tail = fragment == std::string_view::npos ? "" : rest.substr(fragment);
  rest = rest.substr(0, fragment == std::string_view::npos ? rest.size() : fragment);
  bool first = true;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    if (!first)
      out.push_back('&');
    first = false;
    if (param.starts_with(kName)) {
      out.append(kName);
      out.append("[REDACTED]");
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos)
      break;
    rest = rest.substr(amp + 1);
  }
  out.append(tail);
  return out;
}

}  // namespace depthpane
