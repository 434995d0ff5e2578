#include "record/reader.hpp"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "record/byte_order.hpp"

namespace depthpane::record {
namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return offset_; }
  std::size_t left() const { return bytes_.size() - offset_; }
  bool at_end() const { return offset_ == bytes_.size(); }

  const unsigned char* take(std::size_t count) {
    const auto* at = reinterpret_cast<const unsigned char*>(bytes_.data()) + offset_;
    offset_ += count;
    return at;
  }

 private:
  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
};

Error at(std::size_t offset, std::string_view what) {
  return Error{"recording offset " + std::to_string(offset) + ": " + std::string(what)};
}

Result<FileHeader> read_header(Cursor& in) {
  constexpr std::size_t kFixed = kFileMagic.size() + 4;
  if (in.left() < kFixed)
    return at(in.offset(), "file too short for a recording header");
  const unsigned char* fixed = in.take(kFixed);
  if (!std::equal(kFileMagic.begin(), kFileMagic.end(), fixed))
    return at(0, "not a depthpane recording (wrong magic)");
  FileHeader header;
  header.version = get_le<std::uint16_t>(fixed + 8);
  if (header.version != kFormatVersion)
    return at(8, "recording format version " + std::to_string(header.version) +
                     " is not supported (this build reads version " +
                     std::to_string(kFormatVersion) + ")");
  const std::size_t symbol_bytes = get_le<std::uint16_t>(fixed + 10);
  if (symbol_bytes > kMaxSymbolBytes)
    return at(10, "symbol length " + std::to_string(symbol_bytes) + " is too long");
  if (in.left() < symbol_bytes + 8)
    return at(in.offset(), "file too short for a recording header");
  const unsigned char* symbol = in.take(symbol_bytes);
  header.symbol.assign(reinterpret_cast<const char*>(symbol), symbol_bytes);
  header.start_utc_ns = static_cast<std::int64_t>(get_le<std::uint64_t>(in.take(8)));
  return header;
}

// Splits one decompressed block into its records.
Result<void> read_records(std::string_view raw, std::uint32_t count, std::size_t block_offset,
                          std::vector<Record>& out) {
  std::size_t position = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
  for (std::uint32_t i = 0; i < count; ++i) {
    if (raw.size() - position < kRecordHeaderBytes)
      return at(block_offset, "block holds fewer records than its header says");
    const unsigned char* head = data + position;
    if (head[0] > static_cast<unsigned char>(Source::luld))
      return at(block_offset,
                "record " + std::to_string(i) + " has unknown source " + std::to_string(head[0]));
    Record record;
    record.source = static_cast<Source>(head[0]);
    record.receive_ns = get_le<std::uint64_t>(head + 1);
    const std::uint32_t length = get_le<std::uint32_t>(head + 9);
    position += kRecordHeaderBytes;
    if (raw.size() - position < length)
      return at(block_offset, "record " + std::to_string(i) + " runs past the end of its block");
    record.bytes.assign(raw.substr(position, length));
    position += length;
    out.push_back(std::move(record));
  }
  if (position != raw.size())
    return at(block_offset, "block holds more bytes than its records");
  return {};
}

// Reads the block at the cursor into `out`; on failure `out` is left as it was.
Result<void> read_block(Cursor& in, std::vector<Record>& out) {
  const std::size_t block_offset = in.offset();
  if (in.left() < kBlockHeaderBytes)
    return at(block_offset, "block header cut off");
  const unsigned char* head = in.take(kBlockHeaderBytes);
  if (get_le<std::uint32_t>(head) != kBlockMagic)
    return at(block_offset, "no block starts here (wrong block magic)");
  const std::uint32_t compressed_size = get_le<std::uint32_t>(head + 4);
  const std::uint32_t raw_size = get_le<std::uint32_t>(head + 8);
  const std::uint32_t count = get_le<std::uint32_t>(head + 12);
  if (compressed_size > kMaxBlockBytes || raw_size > kMaxBlockBytes)
    return at(block_offset, "block size out of range");
  if (count > raw_size / kRecordHeaderBytes)
    return at(block_offset, "block claims more records than fit in it");
  if (in.left() < compressed_size)
    return at(block_offset, "block cut off (" + std::to_string(in.left()) + " of " +
                                std::to_string(compressed_size) + " bytes present)");
  const unsigned char* compressed = in.take(compressed_size);
  const unsigned long long content = ZSTD_getFrameContentSize(compressed, compressed_size);
  if (content != raw_size)
    return at(block_offset, "block's compressed frame does not match its raw size");
  std::string raw(raw_size, '\0');
  const std::size_t produced = ZSTD_decompress(raw.data(), raw.size(), compressed, compressed_size);
  if (ZSTD_isError(produced))
    return at(block_offset,
              std::string("block does not decompress: ") + ZSTD_getErrorName(produced));
  if (produced != raw_size)
    return at(block_offset, "block decompresses to another size than its header says");
  std::vector<Record> records;
  records.reserve(count);
  if (auto split = read_records(raw, count, block_offset, records); !split)
    return split;
  out.insert(out.end(), std::make_move_iterator(records.begin()),
             std::make_move_iterator(records.end()));
  return {};
}

}  // namespace

Result<Recording> read_recording(std::span<const std::byte> file) {
  Cursor in(file);
  auto header = read_header(in);
  if (!header)
    return Error{header.error()};
  Recording recording;
  recording.header = std::move(*header);
  while (!in.at_end()) {
    if (auto block = read_block(in, recording.records); !block) {
      recording.ended_early = block.error();
      break;
    }
  }
  return recording;
}

Result<Recording> read_recording_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream)
    return Error{"cannot open recording " + path.string()};
  std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad())
    return Error{"cannot read recording " + path.string()};
  return read_recording(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

}  // namespace depthpane::record
