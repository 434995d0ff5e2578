#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "record/format.hpp"
#include "runtime/result.hpp"

struct ZSTD_CCtx_s;

namespace depthpane::record {

// The recording file as its writer sees it: the header, then one compressed
// block per call. Each block is compressed on its own and written whole, so
// a file cut off at any point still reads up to its last complete block.
// Not thread-safe: one writer thread owns it.
class BlockFile {
 public:
  // Creates (or truncates) the file; nothing is written yet.
  static Result<BlockFile> create(const std::filesystem::path& path);

  BlockFile(BlockFile&& other) noexcept;
  BlockFile& operator=(BlockFile&&) = delete;
  ~BlockFile();

  Result<void> write_header(const FileHeader& header);
  // `records` holds `count` encoded records (format.hpp).
  Result<void> write_block(std::string_view records, std::uint32_t count);

 private:
  struct FreeContext {
    void operator()(ZSTD_CCtx_s* context) const;
  };

  BlockFile(int fd, std::string path);
  Result<void> write_all(std::string_view bytes);

  int fd_ = -1;
  std::string path_;
  std::unique_ptr<ZSTD_CCtx_s, FreeContext> context_;
  std::string block_;  // header and compressed payload, reused between blocks
};

}  // namespace depthpane::record
