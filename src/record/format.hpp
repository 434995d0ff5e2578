#pragma once

// The layout of a recording file (docs/recording-format.md describes it in
// full). All integers are little-endian.
//
//   file header   magic "DPRECORD", u16 format version, u16 symbol length,
//                 symbol bytes, i64 start time (ns since the Unix epoch, UTC)
//   blocks        until the end of the file, each: u32 block magic,
//                 u32 compressed size, u32 raw size, u32 record count, then a
//                 zstd frame (with content checksum) of `raw size` bytes that
//                 holds `record count` records back to back
//   record        u8 source, u64 receive time (ns since the recording
//                 started, monotonic, never decreasing), u32 length, the
//                 message bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace depthpane::record {

inline constexpr std::array<char, 8> kFileMagic = {'D', 'P', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::uint32_t kBlockMagic = 0x4b4c4244;  // "DBLK" as written
inline constexpr std::size_t kBlockHeaderBytes = 16;
inline constexpr std::size_t kRecordHeaderBytes = 13;
// Where a record header's fields begin: the source is its first byte.
inline constexpr std::size_t kRecordTimeOffset = 1;
inline constexpr std::size_t kRecordLengthOffset = 9;
// As much as the header's 16-bit length holds. The program takes symbols of
// any length, so the recorder refuses a longer one rather than wrap it.
inline constexpr std::size_t kMaxSymbolBytes = std::numeric_limits<std::uint16_t>::max();
// No block may claim more than this, raw or compressed, so that a damaged
// size field cannot make a reader allocate without bound.
inline constexpr std::uint32_t kMaxBlockBytes = 64u << 20;
// Receive times come from a signed 64-bit count of a monotonic clock, so a
// larger one is damage (a time gone below zero, read as unsigned).
inline constexpr std::uint64_t kMaxReceiveNs = std::numeric_limits<std::int64_t>::max();

// Which feed a message came from.
enum class Source : std::uint8_t { l2 = 0, luld = 1 };

struct FileHeader {
  std::uint16_t version = kFormatVersion;
  std::string symbol;
  std::int64_t start_utc_ns = 0;
};

// Appends the encoded record header (source, time, length) to `out`.
void append_record_header(std::string& out, Source source, std::uint64_t receive_ns,
                          std::uint32_t length);

// The encoded file header; an error for a symbol over kMaxSymbolBytes.
Result<std::string> encode_file_header(const FileHeader& header);

// The encoded block header for a compressed payload.
std::string encode_block_header(std::uint32_t compressed_size, std::uint32_t raw_size,
                                std::uint32_t record_count);

std::string_view source_name(Source source);

}  // namespace depthpane::record
