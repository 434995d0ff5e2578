#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "runtime/result.hpp"

namespace depthpane::record {

// Where a reader takes a recording's bytes from, by offset: a file that may
// still be growing (a recording under way), or bytes already in memory. The
// reader asks only for what one block needs, so that no file is ever held
// whole.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The bytes there are now.
  virtual Result<std::uint64_t> size() = 0;
  // Fills `out` from `offset`; fewer bytes only where the source ends, and
  // the count read is returned.
  virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> out) = 0;
};

Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& path);

// `bytes` must outlive the source.
std::unique_ptr<ByteSource> memory_source(std::span<const std::byte> bytes);

}  // namespace depthpane::record
