/*
 * Turns watch settings into JSON text and back, and reads and writes that text as a file. On the
 * way in, the text passes a UTF-8 check, a JSON parse that also looks for repeated keys, and then
 * a walk over the document in which small checkers each validate and convert one value. The first
 * value that does not fit ends the walk by a throw, so a caller gets either complete settings or
 * one error text. On the way out, the writers produce exactly the keys the checkers demand, so a
 * new field has to be added to both directions at once.
 */
#include "settings/watch_settings.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "feed/utf8.hpp"
#include "runtime/log.hpp"
#include "settings/settings_file.hpp"

namespace depthpane::app {
namespace {

using Json = nlohmann::ordered_json;

// The JSON names of the enumerations, in their order.
constexpr std::string_view kModes[] = {"off", "shares", "median_multiple"};
// A name's position is its enumerator's value: `named` casts the index to the enumerator and
// `rule_json` casts it back, so reordering one side alone would swap meanings without an error.
constexpr std::string_view kKinds[] = {"price", "print", "resting", "luld"};
constexpr std::string_view kDirections[] = {"above", "below"};

// A reason a text is refused; thrown inside this file only, and turned into
// the error that parse_watch_settings returns.
struct Refusal {
  std::string text;
};

// `where` is the path of the offending value, giving texts such as "`alerts[2].price`: expected
// ...". Being noreturn lets `named` end on a call to it without a return statement.
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw Refusal{"`" + where + "`: " + what};
}

// An object with exactly `keys`: a key missing or one not among them is
// refused, so that nothing the file says is ever silently dropped.
const Json& object_with(const Json& value, const std::string& where,
                        std::initializer_list<std::string_view> keys) {
  if (!value.is_object())
    refuse(where, "expected an object");
  for (const auto& key : keys)
    if (!value.contains(std::string(key)))
      refuse(where, "missing `" + std::string(key) + "`");
  // The loop above proved that every wanted key is there; this one proves there are no others.
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (const auto& wanted : keys)
      known = known || key == wanted;
    if (!known)
      refuse(where, "unknown key `" + key + "`");
  }
  return value;
}

// A number written with a fraction or exponent, such as 10.0, is a float to the parser and is
// refused; 10 passes.
std::int64_t whole_number(const Json& value, const std::string& where, std::int64_t least) {
  // An unsigned value above INT64_MAX does not fit the result type, so it is tested as unsigned
  // before the conversion below is relied on.
  if (!value.is_number_integer() || value.get<std::int64_t>() < least ||
      (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
    refuse(where, "expected a whole number of at least " + std::to_string(least));
  return value.get<std::int64_t>();
}

// The upper bound is included and zero is not: with `most` 100, both 100 and 0.5 pass. Integers
// are accepted too. Writing the test as "not above 0" also refuses a NaN, which compares false
// with everything.
double positive_number(const Json& value, const std::string& where, double most) {
  if (!value.is_number() || !(value.get<double>() > 0) || value.get<double>() > most ||
      !std::isfinite(value.get<double>()))
    refuse(where, "expected a number above 0 and at most " + Json(most).dump());
  return value.get<double>();
}

template <class Enum, std::size_t N>
Enum named(const Json& value, const std::string& where, const std::string_view (&names)[N]) {
  if (value.is_string())
    for (std::size_t i = 0; i < N; ++i)
      if (value.get<std::string>() == names[i])
        return static_cast<Enum>(i);
  // Reached for a non-string as well as for an unknown name; for `kDirections` the list reads
  // "above, below".
  std::string list;
  for (std::size_t i = 0; i < N; ++i)
    list += (i ? ", " : "") + std::string(names[i]);
  refuse(where, "expected one of " + list);
}

// Null means any symbol and has to be written out: a missing key has already been refused by
// `object_with`.
std::optional<std::string> symbol_of(const Json& value, const std::string& where) {
  if (value.is_null())
    return std::nullopt;
  if (!value.is_string() || value.get<std::string>().empty() ||
      value.get<std::string>().size() > 32)
    refuse(where, "expected a symbol of 1 to 32 characters or null");
  return value.get<std::string>();
}

AlertRule alert_of(const Json& value, const std::string& where) {
  // The kind is needed first because it decides which other keys are allowed. Indexing a const
  // object with an absent key is undefined, hence the test before the lookup.
  if (!value.is_object() || !value.contains("kind"))
    refuse(where, "expected an object with a `kind`");
  // Fields that the kind does not use keep their defaults, and `rule_json` leaves them out, so a
  // rule compares equal after being written and read back.
  AlertRule rule;
  rule.kind = named<AlertRule::Kind>(value["kind"], where + ".kind", kKinds);
  switch (rule.kind) {
    case AlertRule::Kind::price:
      // In each case this check comes before the lookups, which need their keys to exist.
      object_with(value, where, {"kind", "symbol", "price", "direction"});
      rule.price = positive_number(value["price"], where + ".price", 1e9);
      rule.direction =
          named<AlertRule::Direction>(value["direction"], where + ".direction", kDirections);
      break;
    case AlertRule::Kind::print:
      object_with(value, where, {"kind", "symbol", "size"});
      rule.size = whole_number(value["size"], where + ".size", 1);
      break;
    case AlertRule::Kind::resting:
      object_with(value, where, {"kind", "symbol", "size", "levels"});
      rule.size = whole_number(value["size"], where + ".size", 1);
      rule.levels = whole_number(value["levels"], where + ".levels", 1);
      if (rule.levels > 50)
        refuse(where + ".levels", "expected at most 50");
      break;
    case AlertRule::Kind::luld:
      object_with(value, where, {"kind", "symbol", "percent"});
      rule.percent = positive_number(value["percent"], where + ".percent", 100);
      break;
  }
  // Safe to look up here because each case above required "symbol".
  rule.symbol = symbol_of(value["symbol"], where + ".symbol");
  return rule;
}

WatchSettings settings_of(const Json& document) {
  object_with(document, "settings", {"highlight", "tape", "alerts"});
  WatchSettings settings;
  // `object_with` returns its own argument, so this refers into `document` and copies nothing.
  const Json& highlight =
      object_with(document["highlight"], "highlight", {"mode", "shares", "median_multiple"});
  settings.highlight = named<HighlightMode>(highlight["mode"], "highlight.mode", kModes);
  settings.highlight_shares = whole_number(highlight["shares"], "highlight.shares", 1);
  settings.highlight_multiple =
      positive_number(highlight["median_multiple"], "highlight.median_multiple", 1000);
  const Json& tape = object_with(document["tape"], "tape", {"filter", "min_size", "large_size"});
  if (!tape["filter"].is_boolean())
    refuse("tape.filter", "expected true or false");
  settings.tape_filter = tape["filter"].get<bool>();
  settings.tape_min_size = whole_number(tape["min_size"], "tape.min_size", 0);
  // Null leaves the optional empty, so no print is marked as large.
  if (!tape["large_size"].is_null())
    settings.tape_large_size = whole_number(tape["large_size"], "tape.large_size", 1);
  const Json& alerts = document["alerts"];
  if (!alerts.is_array())
    refuse("alerts", "expected an array");
  if (alerts.size() > WatchSettings::kMostAlerts)
    refuse("alerts", "expected at most " + std::to_string(WatchSettings::kMostAlerts));
  // The index goes into the path, so an error names the rule, counted from 0.
  for (std::size_t i = 0; i < alerts.size(); ++i)
    settings.alerts.push_back(alert_of(alerts[i], "alerts[" + std::to_string(i) + "]"));
  return settings;
}

Json rule_json(const AlertRule& rule) {
  Json out = Json::object();
  out["kind"] = kKinds[static_cast<std::size_t>(rule.kind)];
  out["symbol"] = rule.symbol ? Json(*rule.symbol) : Json(nullptr);
  switch (rule.kind) {
    case AlertRule::Kind::price:
      out["price"] = rule.price;
      out["direction"] = kDirections[static_cast<std::size_t>(rule.direction)];
      break;
    case AlertRule::Kind::print:
      out["size"] = rule.size;
      break;
    case AlertRule::Kind::resting:
      out["size"] = rule.size;
      out["levels"] = rule.levels;
      break;
    case AlertRule::Kind::luld:
      out["percent"] = rule.percent;
      break;
  }
  return out;
}

}  // namespace

Result<WatchSettings> parse_watch_settings(std::string_view text) {
  // A key given twice in one object is refused: the reader would keep the
  // last one silently.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  // Keeps one set of keys per object still open, innermost last, so "kind" may occur in each alert
  // but only once within one. For {"a":1,"a":2} the second insert fails and sets `repeated`. The
  // insert stands first in the condition so that it still runs once `repeated` is true.
  const auto note_keys = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start)
      open_objects.emplace_back();
    else if (event == Json::parse_event_t::object_end)
      open_objects.pop_back();
    else if (event == Json::parse_event_t::key && !open_objects.empty())
      repeated = !open_objects.back().insert(parsed.get<std::string>()).second || repeated;
    // Returning false would make the parser discard the value.
    return true;
  };
  Json document;
  try {
    document = Json::parse(text, note_keys);
  } catch (const Json::exception& e) {
    return Error{std::string("invalid JSON: ") + e.what()};
  }
  if (repeated)
    return Error{"a key is given twice"};
  try {
    return settings_of(document);
  } catch (const Refusal& refusal) {
    return Error{refusal.text};
  }
}

// Ranges are not checked here: a rule with price 0 would be written, and the next read would
// refuse the whole file.
std::string format_watch_settings(const WatchSettings& settings) {
  Json out = Json::object();
  out["highlight"] = {{"mode", kModes[static_cast<std::size_t>(settings.highlight)]},
                      {"shares", settings.highlight_shares},
                      {"median_multiple", settings.highlight_multiple}};
  out["tape"] = {
      {"filter", settings.tape_filter},
      {"min_size", settings.tape_min_size},
      {"large_size", settings.tape_large_size ? Json(*settings.tape_large_size) : Json(nullptr)}};
  // Set explicitly so that no alerts gives [], which the reader requires, rather than no key at
  // all.
  out["alerts"] = Json::array();
  for (const auto& rule : settings.alerts)
    out["alerts"].push_back(rule_json(rule));
  // With `replace`, invalid UTF-8 in a symbol becomes a replacement character instead of making
  // dump throw.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::filesystem::path> watch_settings_path() {
  auto path = settings_path();
  if (!path)
    return std::nullopt;
  return path->parent_path() / "depthpane-watch.json";
}

Result<std::optional<WatchSettings>> read_watch_settings_file(const std::filesystem::path& path) {
  // The link itself is examined, not its target, so a dangling link counts as present and ends in
  // a read error rather than in "no file".
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)))
    return std::optional<WatchSettings>{};
  auto text = read_small_file(path);
  if (!text)
    return Error{"cannot be read, or is not a file of at most 1 MiB"};
  if (!feed::is_valid_utf8(*text))
    return Error{"not valid UTF-8"};
  auto settings = parse_watch_settings(*text);
  if (!settings)
    return Error{settings.error()};
  return std::optional<WatchSettings>(std::move(*settings));
}

WatchSettings load_watch_settings() {
  const auto path = watch_settings_path();
  if (!path)
    return {};
  auto read = read_watch_settings_file(*path);
  if (!read) {
    log::app()->warn("Watch settings in {} ignored: {}", path->string(), read.error());
    return {};
  }
  // No file is the normal first start and gives the defaults without a log line.
  return read->value_or(WatchSettings{});
}

Result<void> write_watch_settings_file(const std::filesystem::path& path,
                                       const WatchSettings& settings) {
  // The folder has to exist before the file can be put in it; a failure is returned with the file
  // untouched.
  if (auto made = create_folders(path.parent_path()); !made)
    return made;
  return replace_file(path, format_watch_settings(settings));
}

}  // namespace depthpane::app
