/*
 * Trims a typed symbol and then upper-cases it, reading the text as UTF-8 through ICU. Trimming
 * only narrows a view of the caller's text; upper-casing builds the returned string. If ICU fails,
 * the trimmed text comes back with its case unchanged.
 */
#include "app/symbol_text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace depthpane::app {
namespace {

bool is_white_space(UChar32 c) {
  // ICU's macros give a negative code point for malformed UTF-8; it counts as not white space, so
  // trimming stops there.
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());

  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!is_white_space(c))
      break;
    begin = next;
  }
  std::int32_t end = length;
  // All-blank text leaves begin at length, so this loop is skipped and the result is empty. For "
  // ab ", begin is 1 and end becomes 3.
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (!is_white_space(c))
      break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

std::string to_upper(std::string_view text) {
  if (text.empty())
    return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the language-independent mapping.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status))
    return std::string(text);
  const auto length = static_cast<std::int32_t>(text.size());
  std::string out(text.size() * 3 + 4, '\0');
  auto written = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                      text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU does nothing when status already holds a failure, so it is cleared before the retry;
    // written holds the full length needed.
    status = U_ZERO_ERROR;
    out.resize(static_cast<std::size_t>(written));
    written = ucasemap_utf8ToUpper(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                   text.data(), length, &status);
  }
  if (U_FAILURE(status))
    return std::string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string normalize_symbol(std::string_view typed) {
  return to_upper(trim(typed));
}

}  // namespace depthpane::app
