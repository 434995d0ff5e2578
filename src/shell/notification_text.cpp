#include "shell/notification_text.hpp"

namespace depthpane::shell {

std::string notification_text(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (const char c : text)
    if (c != '<' && c != '>' && c != '&')
      plain.push_back(c);
  return plain;
}

}  // namespace depthpane::shell
