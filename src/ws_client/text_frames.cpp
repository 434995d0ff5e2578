#include "ws_client/text_frames.hpp"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

namespace depthpane::ws_client {
namespace {

using Json = nlohmann::json;

// Reads the top-level `type` member without building a document, so that a
// large or deeply nested text frame costs no more than one pass.
class TypeMemberFinder final : public nlohmann::json_sax<Json> {
 public:
  // The last `type` member of a top-level object wins, as in a parsed document.
  std::optional<std::string> type_text;
  bool top_is_object = false;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (awaiting_type_value())
      type_text = value;
    return scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0)
      top_is_object = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      type_key_pending_ = name == "type";
      if (type_key_pending_)
        type_text.reset();
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool awaiting_type_value() const { return depth_ == 1 && top_is_object && type_key_pending_; }
  bool scalar() {
    if (depth_ == 1)
      type_key_pending_ = false;
    return true;
  }
  bool open() {
    if (depth_ == 1)
      type_key_pending_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool type_key_pending_ = false;
};

}  // namespace

std::string subscribe_message(std::string_view symbol) {
  nlohmann::ordered_json message;
  message["action"] = "subscribe";
  message["symbol"] = std::string(symbol);
  // A symbol that is not valid UTF-8 must not stop the task: such bytes are
  // sent as U+FFFD.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TextFrameKind classify_text_frame(std::string_view text) {
  TypeMemberFinder finder;
  if (!Json::sax_parse(text, &finder, nlohmann::detail::input_format_t::json, true))
    return TextFrameKind::not_json;
  if (finder.type_text == "Ping")
    return TextFrameKind::ping;
  if (finder.type_text == "Status")
    return TextFrameKind::status;
  return TextFrameKind::other;
}

}  // namespace depthpane::ws_client
