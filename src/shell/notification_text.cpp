/*
 * Deletes angle brackets and ampersands instead of escaping them, so "A&B" becomes "AB".
 */
#include "shell/notification_text.hpp"

namespace depthpane::shell {

std::string notification_text(std::string_view text) {
  std::string plain(text);
  std::erase_if(plain, [](char c) { return c == '<' || c == '>' || c == '&'; });
  return plain;
}

}  // namespace depthpane::shell
