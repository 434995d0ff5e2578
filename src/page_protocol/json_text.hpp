#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace depthpane::app {

// JSON text written straight into a string, for the payload the core sends
// ten times a second. nlohmann::json, which writes every other payload, first
// builds a tree of allocated nodes: 52 us for a ladder of 15 levels a side,
// against a few here (bench/page_protocol/payload_bench). The text is the one
// nlohmann would write, up to how a number's digits are laid out.
class JsonText {
 public:
  JsonText& begin_object() { return open('{'); }
  JsonText& end_object() { return close('}'); }
  JsonText& begin_array() { return open('['); }
  JsonText& end_array() { return close(']'); }
  // An object's key: a name of the protocol, written as it is.
  JsonText& key(std::string_view name);
  // Null when not finite, as for every payload.
  JsonText& number(double value);
  JsonText& integer(std::int64_t value);
  JsonText& integer(std::uint64_t value);
  // Escaped; text that is not valid UTF-8 gets replacement characters.
  JsonText& text(std::string_view value);
  JsonText& null();

  std::string take() { return std::move(out_); }

 private:
  JsonText& open(char bracket);
  JsonText& close(char bracket);
  void separate();

  std::string out_;
  // The next value is the first of its object or array, or follows its key.
  bool no_comma_ = true;
};

}  // namespace depthpane::app
