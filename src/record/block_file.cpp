/*
 * Writes a recording through a plain file descriptor. After create, the caller writes the header
 * first and then the blocks, and both end up in write_all. The zstd context and the block buffer
 * are kept between calls, so later blocks reuse their memory. Failures come back as Error values;
 * bytes already written stay in the file.
 */
#include "record/block_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace depthpane::record {
namespace {

// Fast enough to keep up with a firehose on one core, and still several
// times smaller than the raw messages.
constexpr int kCompressionLevel = 3;

}  // namespace

Result<BlockFile> BlockFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return Error{"cannot create " + path.string() + ": " + std::strerror(errno)};
  return BlockFile(fd, path.string());
}

void BlockFile::FreeContext::operator()(ZSTD_CCtx_s* context) const {
  ZSTD_freeCCtx(context);
}

BlockFile::BlockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

// Leaves -1 behind, so the destructor of the moved-from object does not close the descriptor that
// now belongs here.
BlockFile::BlockFile(BlockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      context_(std::move(other.context_)),
      block_(std::move(other.block_)) {}

BlockFile::~BlockFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

Result<void> BlockFile::write_header(const FileHeader& header) {
  const auto encoded = encode_file_header(header);
  if (!encoded)
    return Error{encoded.error()};
  return write_all(*encoded);
}

Result<void> BlockFile::write_block(std::string_view records, std::uint32_t count) {
  // Made on the first block and then kept. The parameters stay set on the context, so each later
  // block gets the same level and a checksum that lets a reader detect damage.
  if (!context_) {
    context_.reset(ZSTD_createCCtx());
    if (!context_)
      return Error{"cannot create a zstd context"};
    ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, kCompressionLevel);
    ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_checksumFlag, 1);
  }
  // Header and payload go out in one write, so that a crash between two
  // blocks leaves no dangling header.
  block_.resize(kBlockHeaderBytes + ZSTD_compressBound(records.size()));
  // The block header needs the compressed size, so the payload goes in behind a gap that is filled
  // afterwards. The buffer has zstd's worst-case size, so incompressible records fit too.
  const std::size_t size =
      ZSTD_compress2(context_.get(), block_.data() + kBlockHeaderBytes,
                     block_.size() - kBlockHeaderBytes, records.data(), records.size());
  if (ZSTD_isError(size))
    return Error{std::string("compression failed: ") + ZSTD_getErrorName(size)};
  const std::string header = encode_block_header(static_cast<std::uint32_t>(size),
                                                 static_cast<std::uint32_t>(records.size()), count);
  std::copy(header.begin(), header.end(), block_.begin());
  // The buffer is usually longer than the result; only the used front part is written.
  return write_all(std::string_view(block_).substr(0, kBlockHeaderBytes + size));
}

// Loops because write may take only part: if 60 of 100 bytes go out, the next round offers the
// remaining 40. An interrupted call wrote nothing and is repeated with the same bytes.
Result<void> BlockFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return Error{"cannot write " + path_ + ": " + std::strerror(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace depthpane::record
