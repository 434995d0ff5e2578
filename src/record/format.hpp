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
//                 started, monotonic), u32 length, the message bytes

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace depthpane::record {

inline constexpr std::array<char, 8> kFileMagic = {'D', 'P', 'R', 'E', 'C', 'O', 'R', 'D'};
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::uint32_t kBlockMagic = 0x4b4c4244;  // "DBLK" as written
inline constexpr std::size_t kBlockHeaderBytes = 16;
inline constexpr std::size_t kRecordHeaderBytes = 13;
// Symbols are short tickers; anything longer is a damaged header.
inline constexpr std::size_t kMaxSymbolBytes = 64;
// No block may claim more than this, raw or compressed, so that a damaged
// size field cannot make a reader allocate without bound.
inline constexpr std::uint32_t kMaxBlockBytes = 64u << 20;

// Which feed a message came from.
enum class Source : std::uint8_t { l2 = 0, luld = 1 };

struct FileHeader {
  std::uint16_t version = kFormatVersion;
  std::string symbol;
  std::int64_t start_utc_ns = 0;
};

// One message as the transport received it.
struct Record {
  Source source = Source::l2;
  std::uint64_t receive_ns = 0;  // since the recording started
  std::string bytes;
};

// Appends the encoded record header (source, time, length) to `out`.
void append_record_header(std::string& out, Source source, std::uint64_t receive_ns,
                          std::uint32_t length);

// The encoded file header.
std::string encode_file_header(const FileHeader& header);

// The encoded block header for a compressed payload.
std::string encode_block_header(std::uint32_t compressed_size, std::uint32_t raw_size,
                                std::uint32_t record_count);

std::string_view source_name(Source source);

}  // namespace depthpane::record
