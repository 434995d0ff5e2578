/*
 * Reads lines from a descriptor while letting another thread end the wait. next_line polls the
 * input together with a pipe, and interrupt sets a flag and writes to that pipe.
 */
#include "headless/line_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace depthpane::app {

LineReader::LineReader(int fd) : fd_(fd) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  wake_read_ = pipe_ends[0];
  wake_write_ = pipe_ends[1];
}

LineReader::~LineReader() {
  ::close(wake_read_);
  ::close(wake_write_);
}

void LineReader::interrupt() {
  // Set before the write, so a reader woken by the byte finds the flag.
  interrupted_ = true;
  const char byte = 1;
  // The pipe only has to become readable; a full pipe already is.
  [[maybe_unused]] auto written = ::write(wake_write_, &byte, 1);
}

std::optional<std::string> LineReader::next_line() {
  for (;;) {
    // Checked first, so an interrupt also drops lines already buffered.
    if (interrupted_)
      return std::nullopt;
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (at_end_) {
      if (buffer_.empty())
        return std::nullopt;
      // A last line without a line feed is still returned; the emptied buffer ends the next call.
      return std::exchange(buffer_, std::string());
    }

    pollfd watched[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    // Only the pipe woke the poll; reading fd_ now could block.
    if (watched[0].revents == 0)
      continue;

    char chunk[4096];
    auto count = ::read(fd_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR)
      continue;
    // A read error counts as end of input.
    if (count <= 0)
      at_end_ = true;
    else
      buffer_.append(chunk, static_cast<std::size_t>(count));
  }
}

}  // namespace depthpane::app
