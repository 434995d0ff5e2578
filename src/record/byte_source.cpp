/*
 * Serves bytes by absolute offset, from a file descriptor or from a caller's memory, behind one
 * interface. Neither source keeps a read position, so reads may come in any order and be repeated.
 * A read that meets the end gives a short or zero count, which the caller must compare with what
 * it asked for; only a failed system call becomes an Error.
 */
#include "record/byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace depthpane::record {
namespace {

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  Result<std::uint64_t> size() override {
    // Asked afresh on each call, so a file that has grown reports its new length.
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
      return failure();
    return static_cast<std::uint64_t>(info.st_size);
  }

  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    std::size_t filled = 0;
    while (filled < out.size()) {
      // pread may deliver less than asked, so the loop goes on from what it has: 5 of 12 bytes at
      // offset 100 leads to a request for 7 at 105.
      const ssize_t got = ::pread(fd_, out.data() + filled, out.size() - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0) {
        if (errno == EINTR)
          continue;
        return failure();
      }
      if (got == 0)
        break;
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  }

 private:
  Error failure() const { return Error{"cannot read " + path_ + ": " + std::strerror(errno)}; }

  int fd_;
  std::string path_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}

  Result<std::uint64_t> size() override { return bytes_.size(); }

  Result<std::size_t> read(std::uint64_t offset, std::span<char> out) override {
    // Tested before subspan, whose offset must not pass the end, and before the cast to size_t
    // could narrow it.
    if (offset >= bytes_.size())
      return std::size_t{0};
    const auto available = bytes_.subspan(static_cast<std::size_t>(offset));
    const std::size_t count = std::min(out.size(), available.size());
    if (count > 0)
      std::memcpy(out.data(), available.data(), count);
    return count;
  }

 private:
  std::span<const std::byte> bytes_;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> open_file_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error{"cannot open recording " + path.string()};
  return std::unique_ptr<ByteSource>(new FileSource(fd, path.string()));
}

std::unique_ptr<ByteSource> memory_source(std::span<const std::byte> bytes) {
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace depthpane::record
