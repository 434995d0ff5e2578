#include "page_protocol/command_json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace depthpane::app {

namespace {

// Streams the text once without building anything and stops at the first
// array or object that opens beyond the limit.
class NestingCheck final : public nlohmann::json_sax<Json> {
 public:
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool key(string_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() {
    too_deep = ++depth_ > kMaxCommandNesting;
    return !too_deep;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
};

}  // namespace

Result<Json> parse_command_json(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return Error{"holds a NUL byte"};
  NestingCheck nesting;
  Json::sax_parse(text, &nesting, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (nesting.too_deep)
    return Error{fmt::format("nested deeper than {} levels", kMaxCommandNesting)};
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    // Not only parse_error: a number beyond the range of a double is reported
    // as out_of_range.
    return Error{std::string("not JSON (") + error.what() + ")"};
  }
}

}  // namespace depthpane::app
