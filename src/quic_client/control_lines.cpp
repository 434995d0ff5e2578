#include "quic_client/control_lines.hpp"

#include <fmt/format.h>

namespace depthpane::quic_client {
namespace {

// The text between the quotes of a JSON string. A key or symbol holding a
// quote or a backslash must not change what the line says; any other byte,
// UTF-8 included, is written as it is, so ordinary texts are sent unchanged.
void append_json_string_body(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out.push_back(c);
    }
  }
}

std::string line(std::string_view head, std::string_view value) {
  std::string out(head);
  append_json_string_body(out, value);
  out += "\"}\n";
  return out;
}

}  // namespace

std::string auth_line(const std::optional<std::string>& api_key) {
  return line(R"({"action":"auth","api_key":")", api_key.value_or(std::string()));
}

std::string subscribe_line(std::string_view symbol) {
  return line(R"({"action":"subscribe","symbol":")", symbol);
}

bool answer_accepts(std::string_view line) {
  return line.find("\"ok\"") != std::string_view::npos;
}

AnswerScan scan_answer(std::string_view received) {
  const std::string_view window = received.substr(0, kMaxAnswerBytes + 1);
  const std::size_t end = window.find('\n');
  if (end != std::string_view::npos)
    return {AnswerScan::State::line, received.substr(0, end)};
  if (window.size() > kMaxAnswerBytes)
    return {AnswerScan::State::too_large, {}};
  return {};
}

}  // namespace depthpane::quic_client
