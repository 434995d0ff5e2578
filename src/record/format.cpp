/*
 * Turns the headers of a recording into little-endian bytes; the message bytes and compressed
 * payloads that follow them are left to the caller.
 */
#include "record/format.hpp"

#include "record/byte_order.hpp"

namespace depthpane::record {

void append_record_header(std::string& out, Source source, std::uint64_t receive_ns,
                          std::uint32_t length) {
  // One append: this runs once per recorded message, on the feed's thread.
  char bytes[kRecordHeaderBytes];
  // The three stores cover bytes 0, 1 to 8 and 9 to 12, so none of the 13 is appended
  // uninitialised.
  bytes[0] = static_cast<char>(source);
  store_le<std::uint64_t>(bytes + kRecordTimeOffset, receive_ns);
  store_le<std::uint32_t>(bytes + kRecordLengthOffset, length);
  out.append(bytes, sizeof bytes);
}

Result<std::string> encode_file_header(const FileHeader& header) {
  // Checked before the cast to 16 bits below, where 65536 would become 0.
  if (header.symbol.size() > kMaxSymbolBytes)
    return Error{"a symbol of " + std::to_string(header.symbol.size()) +
                 " bytes is longer than a recording holds (" + std::to_string(kMaxSymbolBytes) +
                 ")"};
  std::string out(kFileMagic.begin(), kFileMagic.end());
  put_le<std::uint16_t>(out, header.version);
  put_le<std::uint16_t>(out, static_cast<std::uint16_t>(header.symbol.size()));
  out += header.symbol;
  // The cast keeps the bit pattern, so a negative start time survives.
  put_le<std::uint64_t>(out, static_cast<std::uint64_t>(header.start_utc_ns));
  return out;
}

std::string encode_block_header(std::uint32_t compressed_size, std::uint32_t raw_size,
                                std::uint32_t record_count) {
  std::string out;
  // Four 4-byte fields, 16 bytes in all, matching kBlockHeaderBytes.
  put_le<std::uint32_t>(out, kBlockMagic);
  put_le<std::uint32_t>(out, compressed_size);
  put_le<std::uint32_t>(out, raw_size);
  put_le<std::uint32_t>(out, record_count);
  return out;
}

std::string_view source_name(Source source) {
  // Any value other than luld reads as "L2".
  return source == Source::luld ? "LULD" : "L2";
}

}  // namespace depthpane::record
