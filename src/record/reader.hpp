#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "record/byte_source.hpp"
#include "record/format.hpp"
#include "runtime/result.hpp"

struct ZSTD_DCtx_s;

namespace depthpane::record {

// One message of a recording, as the reader hands it out. `bytes` points
// into the reader's block and is valid until its next call of next().
struct RecordView {
  Source source = Source::l2;
  std::uint64_t receive_ns = 0;  // since the recording started
  std::string_view bytes;
};

// Why reading stopped before the end of the file: the block at `offset` is
// cut off (a crash, a full disk) or damaged.
struct Damage {
  std::uint64_t offset = 0;
  std::string what;

  // "recording offset 4096: block cut off (310 of 2048 bytes present)"
  std::string text() const;
};

// Reads a recording one block at a time, in file order: memory holds the
// block at hand (at most kMaxBlockBytes raw, and its compressed bytes), never
// the file. A block is checked whole before any of its records is handed
// out, so a reader yields every record of the blocks up to the first
// incomplete or damaged one and then reports that one. One reader per
// consumer: it is not thread-safe.
class RecordingReader {
 public:
  // Reads the file header. A header that cannot be read (wrong magic, another
  // format version, cut off) is an error naming the offset.
  static Result<RecordingReader> open(const std::filesystem::path& path);
  static Result<RecordingReader> over(std::unique_ptr<ByteSource> source);

  RecordingReader(RecordingReader&& other) noexcept;
  RecordingReader& operator=(RecordingReader&&) = delete;
  ~RecordingReader();

  const FileHeader& header() const { return header_; }

  // The next record; none at the end of what can be read, and then damage()
  // says whether the file ended cleanly after a block.
  std::optional<RecordView> next();

  // Set once reading has stopped at an incomplete or damaged block.
  const std::optional<Damage>& damage() const { return damage_; }

  // Where the next record comes from: the start of its block, the records of
  // that block already handed out, and the time before the block.
  struct Mark {
    std::uint64_t block_offset = 0;
    std::uint32_t records_taken = 0;
    std::uint64_t receive_ns_before = 0;
  };
  Mark mark() const;
  // Reads on from a mark of this file, reading its block again.
  void resume(const Mark& mark);

 private:
  struct FreeContext {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  // Raw bytes without the zero fill of std::string, so that a block declared
  // large but refused early costs no writing of its memory.
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    char* reserve(std::size_t size);
  };

  RecordingReader(std::unique_ptr<ByteSource> source, FileHeader header, std::uint64_t first_block);

  // Reads, checks and decompresses the next block; false at the end of the
  // file or at damage (then recorded in damage_).
  bool load_block();
  Result<void> load_block_at(std::uint64_t offset, std::uint64_t file_size,
                             std::uint64_t& next_offset);
  // Checks that `count` records fill `raw` exactly, with known sources and
  // times that go on from the last block's; the last time.
  Result<std::uint64_t> check_records(std::string_view raw, std::uint32_t count) const;

  std::unique_ptr<ByteSource> source_;
  FileHeader header_;
  std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
  Buffer compressed_;
  Buffer raw_;
  std::string_view block_;  // the records not handed out yet
  std::uint32_t records_left_ = 0;
  std::uint64_t next_block_ = 0;
  std::uint64_t block_offset_ = 0;       // of the block at hand
  std::uint32_t block_records_ = 0;      // in the block at hand
  std::uint64_t receive_ns_before_ = 0;  // the time before the block at hand
  std::uint64_t last_receive_ns_ = 0;
  bool at_end_ = false;
  std::optional<Damage> damage_;
};

}  // namespace depthpane::record
