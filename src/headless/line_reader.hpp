#pragma once

#include <atomic>
#include <optional>
#include <string>

namespace depthpane::app {

// Reads lines from a file descriptor (a pipe, a terminal or a regular file)
// on the calling thread, with a way for another thread to end the reading.
class LineReader {
 public:
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed; none at the end of the input, on a
  // read error, or once interrupt() was called. A last line without a line
  // feed still counts.
  std::optional<std::string> next_line();

  // Makes a waiting or later next_line() return none. Thread-safe.
  void interrupt();

 private:
  int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::string buffer_;
  bool at_end_ = false;
  std::atomic<bool> interrupted_{false};
};

}  // namespace depthpane::app
