#include "page_protocol/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "page_protocol/emit.hpp"

namespace depthpane::app {
namespace {

// Printable ASCII needs no escape but for these two; anything else is written
// as every other payload's texts are, so both writers agree on every odd text.
bool plain(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

template <class Number>
void append_number(std::string& out, Number value) {
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void JsonText::separate() {
  if (!no_comma_)
    out_ += ',';
  no_comma_ = false;
}

JsonText& JsonText::open(char bracket) {
  separate();
  out_ += bracket;
  no_comma_ = true;
  return *this;
}

JsonText& JsonText::close(char bracket) {
  out_ += bracket;
  no_comma_ = false;
  return *this;
}

JsonText& JsonText::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  no_comma_ = true;
  return *this;
}

JsonText& JsonText::number(double value) {
  if (!std::isfinite(value))
    return null();
  separate();
  const auto start = out_.size();
  append_number(out_, value);
  // A whole number keeps its ".0", as nlohmann writes it.
  if (out_.find_first_of(".e", start) == std::string::npos)
    out_ += ".0";
  return *this;
}

JsonText& JsonText::integer(std::int64_t value) {
  separate();
  append_number(out_, value);
  return *this;
}

JsonText& JsonText::integer(std::uint64_t value) {
  separate();
  append_number(out_, value);
  return *this;
}

JsonText& JsonText::text(std::string_view value) {
  separate();
  if (plain(value)) {
    out_ += '"';
    out_ += value;
    out_ += '"';
  } else {
    out_ += event_text(Json(value));
  }
  return *this;
}

JsonText& JsonText::null() {
  separate();
  out_ += "null";
  return *this;
}

}  // namespace depthpane::app
