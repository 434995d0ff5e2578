#include "settings/settings_json.hpp"

#include <array>
#include <nlohmann/json.hpp>

namespace depthpane::app {

namespace {

using Field = std::optional<std::string> SavedSettings::*;

struct NamedField {
  std::string_view key;
  Field field;
};

// The file's keys, in the order they are written.
constexpr std::array<NamedField, 5> kFields{{
    {"remote", &SavedSettings::remote},
    {"api_key", &SavedSettings::api_key},
    {"luld_ws_url", &SavedSettings::luld_ws_url},
    {"protocol", &SavedSettings::protocol},
    {"quic_url", &SavedSettings::quic_url},
}};

// Streams the document once, without building it: only the top-level values
// of the five keys are looked at, and any other value (at any depth) is
// skipped. Returning false from a callback ends the parse as a failure.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  SavedSettings settings;

  bool null() override { return take(std::nullopt); }
  bool boolean(bool) override { return other_value(); }
  bool number_integer(number_integer_t) override { return other_value(); }
  bool number_unsigned(number_unsigned_t) override { return other_value(); }
  bool number_float(number_float_t, const string_t&) override { return other_value(); }
  bool string(string_t& value) override { return take(std::move(value)); }
  bool binary(binary_t&) override { return other_value(); }

  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return depth_ > 0 && open(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    current_ = nullptr;
    if (depth_ != 1)
      return true;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i].key == name) {
        if (seen_[i])
          return false;
        seen_[i] = true;
        current_ = &(settings.*kFields[i].field);
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar value: only text and null may stand for one of the five keys,
  // and the document itself must be an object.
  bool take(std::optional<std::string> value) {
    if (depth_ == 0)
      return false;
    if (is_field_value()) {
      *current_ = std::move(value);
      current_ = nullptr;
    }
    return true;
  }

  bool other_value() { return depth_ > 0 && !is_field_value(); }

  bool open() {
    if (is_field_value())
      return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool is_field_value() const { return depth_ == 1 && current_ != nullptr; }

  std::size_t depth_ = 0;
  std::optional<std::string>* current_ = nullptr;
  std::array<bool, kFields.size()> seen_{};
};

}  // namespace

std::optional<SavedSettings> parse_saved_settings(std::string_view text) {
  // The JSON library takes a NUL byte for the end of the input, which would
  // let anything after one through; a raw NUL is never part of JSON text.
  if (text.find('\0') != std::string_view::npos)
    return std::nullopt;
  SettingsReader reader;
  // Strict: the whole text must be the one value (white space aside), and
  // comments are not JSON.
  const bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed)
    return std::nullopt;
  return std::move(reader.settings);
}

std::string format_saved_settings(const SavedSettings& settings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, field] : kFields) {
    const auto& value = settings.*field;
    object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nullptr;
  }
  // A value that is not valid UTF-8 (possible from the command line) is
  // written with replacement characters rather than failing the save.
  return object.dump(2, ' ', /*ensure_ascii=*/false,
                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace depthpane::app
