/*
 * Parses the file header, then walks the blocks in file order, keeping one decompressed block and
 * cutting records off its front. next() calls load_block() when the records run out; load_block()
 * has load_block_at() read, check and decompress a block, and check_records() prove its layout
 * before a record is exposed. That proof lets next() slice without bounds checks of its own.
 * Failures inside a block come back as plain errors, which load_block() turns into damage at the
 * block's offset; reading then stays stopped until resume().
 */
#include "record/reader.hpp"

#include <zstd.h>

#include <algorithm>
#include <utility>

#include "record/byte_order.hpp"

namespace depthpane::record {
namespace {

// Zstandard's frame magic and the header bit that says a frame ends with a
// checksum of its content (RFC 8878, 3.1.1).
constexpr std::uint32_t kZstdFrameMagic = 0xFD2FB528;
constexpr unsigned char kContentChecksumFlag = 0x04;

Error at(std::uint64_t offset, const std::string& what) {
  return Error{Damage{offset, what}.text()};
}

const unsigned char* bytes_of(const char* data) {
  return reinterpret_cast<const unsigned char*>(data);
}

Result<FileHeader> read_header(ByteSource& source, std::uint64_t& end) {
  // The magic, then two 16-bit fields: the version at offset 8 and the symbol's length at offset
  // 10.
  constexpr std::size_t kFixed = kFileMagic.size() + 4;
  char fixed[kFixed];
  auto got = source.read(0, fixed);
  if (!got)
    return Error{got.error()};
  if (*got < kFixed)
    return at(0, "file too short for a recording header");
  if (!std::equal(kFileMagic.begin(), kFileMagic.end(), fixed))
    return at(0, "not a depthpane recording (wrong magic)");
  FileHeader header;
  header.version = get_le<std::uint16_t>(bytes_of(fixed + 8));
  if (header.version != kFormatVersion)
    return at(8, "recording format version " + std::to_string(header.version) +
                     " is not supported (this build reads version " +
                     std::to_string(kFormatVersion) + ")");
  // The 16-bit field cannot exceed kMaxSymbolBytes: every length it holds is read.
  const std::size_t symbol_bytes = get_le<std::uint16_t>(bytes_of(fixed + 10));
  // The symbol is followed by an 8-byte start time, so a 4-byte symbol leaves 12 bytes to read.
  std::string rest(symbol_bytes + 8, '\0');
  got = source.read(kFixed, rest);
  if (!got)
    return Error{got.error()};
  if (*got < rest.size())
    return at(kFixed, "file too short for a recording header");
  header.symbol = rest.substr(0, symbol_bytes);
  header.start_utc_ns =
      static_cast<std::int64_t>(get_le<std::uint64_t>(bytes_of(rest.data() + symbol_bytes)));
  end = kFixed + rest.size();
  return header;
}

}  // namespace

std::string Damage::text() const {
  return "recording offset " + std::to_string(offset) + ": " + what;
}

void RecordingReader::FreeContext::operator()(ZSTD_DCtx_s* context) const {
  ZSTD_freeDCtx(context);
}

char* RecordingReader::Buffer::reserve(std::size_t size) {
  // Never empty, so that the pointer is never null even for an empty block.
  if (size > capacity || !bytes) {
    // Growing drops the old bytes without copying them, so a view into the buffer must not be used
    // after a reserve().
    capacity = std::max<std::size_t>(size, 1);
    bytes.reset(new char[capacity]);
  }
  return bytes.get();
}

Result<RecordingReader> RecordingReader::open(const std::filesystem::path& path) {
  auto source = open_file_source(path);
  if (!source)
    return Error{source.error()};
  return over(std::move(*source));
}

Result<RecordingReader> RecordingReader::over(std::unique_ptr<ByteSource> source) {
  std::uint64_t first_block = 0;
  auto header = read_header(*source, first_block);
  if (!header)
    return Error{header.error()};
  return RecordingReader(std::move(source), std::move(*header), first_block);
}

RecordingReader::RecordingReader(std::unique_ptr<ByteSource> source, FileHeader header,
                                 std::uint64_t first_block)
    : source_(std::move(source)), header_(std::move(header)), next_block_(first_block) {}

// block_ stays valid across a move: it points into raw_'s heap array, whose address does not
// change with its owner.
RecordingReader::RecordingReader(RecordingReader&& other) noexcept = default;
RecordingReader::~RecordingReader() = default;

std::optional<RecordView> RecordingReader::next() {
  // A loop, since a valid block may hold no records and the one after it must then be tried.
  while (records_left_ == 0)
    if (!load_block())
      return std::nullopt;
  // The block was checked whole when it was loaded.
  const auto* head = bytes_of(block_.data());
  const std::uint32_t length = get_le<std::uint32_t>(head + kRecordLengthOffset);
  const RecordView record{.source = static_cast<Source>(head[0]),
                          .receive_ns = get_le<std::uint64_t>(head + kRecordTimeOffset),
                          .bytes = block_.substr(kRecordHeaderBytes, length)};
  // Only the view shrinks; the bytes stay in raw_, so the record just cut remains readable.
  block_.remove_prefix(kRecordHeaderBytes + length);
  --records_left_;
  return record;
}

RecordingReader::Mark RecordingReader::mark() const {
  // With the block used up, the mark names the next block, so resuming does not decompress this
  // one again. Within a block of 10 records with 7 left, records_taken is 3.
  if (records_left_ == 0)
    return {.block_offset = next_block_, .records_taken = 0, .receive_ns_before = last_receive_ns_};
  return {.block_offset = block_offset_,
          .records_taken = block_records_ - records_left_,
          .receive_ns_before = receive_ns_before_};
}

void RecordingReader::resume(const Mark& mark) {
  next_block_ = mark.block_offset;
  last_receive_ns_ = mark.receive_ns_before;
  block_ = {};
  records_left_ = 0;
  // Clearing the end and the damage makes load_block() try again, with the source asked for its
  // size anew.
  at_end_ = false;
  damage_.reset();
  if (mark.records_taken == 0)
    return;
  if (!load_block())
    return;
  // The records before the mark are read and dropped. The test of records_left_ keeps a count that
  // is too large from pulling in the following block.
  for (std::uint32_t taken = 0; taken < mark.records_taken && records_left_ > 0; ++taken)
    next();
}

bool RecordingReader::load_block() {
  if (at_end_ || damage_)
    return false;
  const std::uint64_t offset = next_block_;
  auto size = source_->size();
  if (!size) {
    damage_ = Damage{offset, size.error()};
    return false;
  }
  // The end is clean only when no byte is left at the offset; a single stray byte goes on to be
  // reported as a cut-off block header.
  if (*size <= offset) {
    at_end_ = true;
    return false;
  }
  // Kept before loading, which overwrites last_receive_ns_. A mark needs the earlier time:
  // measured against its own last record, a block read again would seem to go back in time.
  const std::uint64_t receive_ns_before = last_receive_ns_;
  if (auto loaded = load_block_at(offset, *size, next_block_); !loaded) {
    damage_ = Damage{offset, loaded.error()};
    // The failed attempt may have reallocated or overwritten raw_, so no view into it is kept.
    block_ = {};
    records_left_ = 0;
    return false;
  }
  block_offset_ = offset;
  block_records_ = records_left_;
  receive_ns_before_ = receive_ns_before;
  return true;
}

// Goes from cheap checks to costly ones: block header, payload, frame header, decompression,
// records. The reading position and the last time are assigned only after all have passed, so a
// failure leaves them at the start of this block and a mark taken then names it.
Result<void> RecordingReader::load_block_at(std::uint64_t offset, std::uint64_t file_size,
                                            std::uint64_t& next_offset) {
  char head_bytes[kBlockHeaderBytes];
  auto got = source_->read(offset, head_bytes);
  if (!got)
    return Error{got.error()};
  if (*got < kBlockHeaderBytes)
    return Error{"block header cut off"};
  const auto* head = bytes_of(head_bytes);
  if (get_le<std::uint32_t>(head) != kBlockMagic)
    return Error{"no block starts here (wrong block magic)"};
  const std::uint32_t compressed_size = get_le<std::uint32_t>(head + 4);
  const std::uint32_t raw_size = get_le<std::uint32_t>(head + 8);
  const std::uint32_t count = get_le<std::uint32_t>(head + 12);
  // Refused before anything is allocated for it.
  for (const auto& [size, kind] : {std::pair{compressed_size, "compressed"}, {raw_size, "raw"}})
    if (size > kMaxBlockBytes)
      return Error{"block size out of range (" + std::to_string(size) + " " + kind +
                   " bytes, at most " + std::to_string(kMaxBlockBytes) + ")"};
  // Each record takes at least its header, which bounds the count before check_records() loops
  // over it.
  if (count > raw_size / kRecordHeaderBytes)
    return Error{"block claims more records than fit in it"};
  const std::uint64_t payload = offset + kBlockHeaderBytes;
  // The min keeps the subtraction from wrapping: a file of 100 bytes with a payload at 120 has 0
  // bytes present.
  const std::uint64_t present = file_size - std::min(file_size, payload);
  if (present < compressed_size)
    return Error{"block cut off (" + std::to_string(present) + " of " +
                 std::to_string(compressed_size) + " bytes present)"};

  char* compressed = compressed_.reserve(compressed_size);
  got = source_->read(payload, std::span(compressed, compressed_size));
  if (!got)
    return Error{got.error()};
  if (*got < compressed_size)
    return Error{"block cut off (" + std::to_string(*got) + " of " +
                 std::to_string(compressed_size) + " bytes present)"};
  // Five bytes are the 4-byte magic and the descriptor byte that the checksum test below reads at
  // index 4.
  if (compressed_size < 5 || get_le<std::uint32_t>(bytes_of(compressed)) != kZstdFrameMagic)
    return Error{"block's payload is not a zstd frame"};
  const unsigned long long content = ZSTD_getFrameContentSize(compressed, compressed_size);
  if (content == ZSTD_CONTENTSIZE_ERROR)
    return Error{"block's zstd frame header is damaged"};
  if (content == ZSTD_CONTENTSIZE_UNKNOWN)
    return Error{"block's zstd frame does not declare its content size"};
  if (content != raw_size)
    return Error{"block's compressed frame does not match its raw size"};
  // Without the checksum, altered content could still decompress to the right size and go
  // unnoticed.
  if ((bytes_of(compressed)[4] & kContentChecksumFlag) == 0)
    return Error{"block's zstd frame has no content checksum"};
  // Decompression accepts several frames in a row, while the checks above looked at the first
  // one's header only. The first frame therefore has to fill the whole payload.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(compressed, compressed_size);
  if (ZSTD_isError(frame_size))
    return Error{std::string("block does not decompress: ") + ZSTD_getErrorName(frame_size)};
  if (frame_size != compressed_size)
    return Error{"block holds bytes after its zstd frame"};

  // Created for the first block that gets this far, then reused for later ones.
  if (!context_) {
    context_.reset(ZSTD_createDCtx());
    if (!context_)
      return Error{"cannot create a zstd context"};
  }
  char* raw = raw_.reserve(raw_size);
  const std::size_t produced =
      ZSTD_decompressDCtx(context_.get(), raw, raw_size, compressed, compressed_size);
  // zstd checks that the frame fills exactly its declared content size.
  if (ZSTD_isError(produced))
    return Error{std::string("block does not decompress: ") + ZSTD_getErrorName(produced)};
  const std::string_view records(raw, raw_size);
  auto last_time = check_records(records, count);
  if (!last_time)
    return Error{last_time.error()};
  last_receive_ns_ = *last_time;
  block_ = records;
  records_left_ = count;
  next_offset = payload + compressed_size;
  return {};
}

Result<std::uint64_t> RecordingReader::check_records(std::string_view raw,
                                                     std::uint32_t count) const {
  // Starts from the previous block's last time, so the order holds across blocks too; it is 0 for
  // the first block.
  std::uint64_t last = last_receive_ns_;
  std::size_t position = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto record = [i] { return "record " + std::to_string(i); };
    // The position never passes the end of the block, so this subtraction and the one below cannot
    // wrap.
    if (raw.size() - position < kRecordHeaderBytes)
      return Error{"block holds fewer records than its header says"};
    const auto* head = bytes_of(raw.data() + position);
    // The byte is unsigned, so one upper bound is enough. A source numbered above luld is refused
    // until this bound moves with it.
    if (head[0] > static_cast<unsigned char>(Source::luld))
      return Error{record() + " has unknown source " + std::to_string(head[0])};
    const std::uint64_t time = get_le<std::uint64_t>(head + kRecordTimeOffset);
    if (time > kMaxReceiveNs)
      return Error{record() + " has receive time " + std::to_string(time) + " ns, out of range"};
    // Equal times pass: messages recorded together share one receive time.
    if (time < last)
      return Error{record() + " goes back in time (" + std::to_string(time) + " ns after " +
                   std::to_string(last) + " ns)"};
    last = time;
    const std::uint32_t length = get_le<std::uint32_t>(head + kRecordLengthOffset);
    position += kRecordHeaderBytes;
    if (raw.size() - position < length)
      return Error{record() + " runs past the end of its block"};
    position += length;
  }
  if (position != raw.size())
    return Error{"block holds more bytes than its records"};
  // For a block without records this is the earlier time, unchanged.
  return last;
}

}  // namespace depthpane::record
