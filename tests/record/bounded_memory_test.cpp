// A recording of 20 blocks that each inflate to the most a block may hold
// (64 MiB, from about 2 KB on disk), given to the real relay under a 1 GiB
// address-space limit: it is summarized and served whole, one block at a
// time, and the relay ends as asked, never aborted. The file is made here.
// Built without sanitizers only: their shadow memory alone passes the limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child_program.hpp"
#include "recording_files.hpp"

namespace depthpane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kBlocks = 20;
constexpr std::size_t kMessageBytes = record::kMaxBlockBytes - record::kRecordHeaderBytes;
constexpr const char* kAddressSpaceLimit = "--as=1073741824";

class BlockBomb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchFolder>();
    std::string file = file_header("BOMB");
    // One message of zeros fills each block; all arrived at once, so that
    // the blocks are alike and one compression makes them all.
    const std::string bomb = block_of({{record::Source::l2, 0, std::string(kMessageBytes, '\0')}});
    for (int i = 0; i < kBlocks; ++i)
      file += bomb;
    write_bytes(path(), file);
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static std::filesystem::path path() { return folder_->file("bomb.dprec"); }

  static std::vector<std::string> limited_relay(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"prlimit", kAddressSpaceLimit, DEPTHPANE_RELAY_PATH,
                                         "--replay", path().string()});
    return arguments;
  }

  static inline std::unique_ptr<ScratchFolder> folder_;
};

bool exited_cleanly(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST_F(BlockBomb, TheFileIsSmall) {
  EXPECT_LT(std::filesystem::file_size(path()), 100'000u);
}

TEST_F(BlockBomb, IsSummarizedWithinTheLimit) {
  ChildProgram relay(limited_relay({"--summary"}));
  const auto status = relay.wait_exit(120s);
  ASSERT_TRUE(exited_cleanly(status)) << relay.output();
  const std::string output = relay.output();
  for (const std::string expected : {"symbol: BOMB\n", "duration: 0.000 s\n", "messages: 20\n",
                                     "  L2 (undecodable): 20\n", "peak rate: 20 messages/s\n"})
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  EXPECT_EQ(output.find("ends early"), std::string::npos) << output;
}

// A WebSocket client that subscribes and reads binary frames without keeping
// them: the test's own memory stays small too.
class FrameCounter {
 public:
  explicit FrameCounter(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    // Every read has a deadline: a relay that stops sending fails the test.
    timeval timeout{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~FrameCounter() { ::close(fd_); }

  bool subscribe(const std::string& symbol) {
    if (!connected_ ||
        !send_all("GET /api/ws/l2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n"))
      return false;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1)
        return false;
      head += c;
    }
    if (!head.starts_with("HTTP/1.1 101"))
      return false;
    const std::string text = R"({"action":"subscribe","symbol":")" + symbol + "\"}";
    // A client's frame is masked; a zero mask leaves the text as it is.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
    frame.append(4, '\0');
    return send_all(frame + text);
  }

  // The next binary frame's length, having checked that every byte of it is
  // zero; none when the connection fails or a byte is not zero.
  std::optional<std::uint64_t> next_zero_frame() {
    for (;;) {
      unsigned char head[2];
      if (!receive(head, 2))
        return std::nullopt;
      std::uint64_t length = head[1] & 0x7f;
      const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extended > 0) {
        unsigned char bytes[8];
        if (!receive(bytes, extended))
          return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < extended; ++i)
          length = (length << 8) | bytes[i];
      }
      std::vector<unsigned char> chunk(1 << 20);
      bool zeros = true;
      for (std::uint64_t left = length; left > 0;) {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        if (!receive(chunk.data(), take))
          return std::nullopt;
        zeros = zeros && std::all_of(chunk.begin(), chunk.begin() + take,
                                     [](unsigned char b) { return b == 0; });
        left -= take;
      }
      if ((head[0] & 0x0f) != 0x2)
        continue;  // a text or control frame
      if (!zeros)
        return std::nullopt;
      return length;
    }
  }

 private:
  bool send_all(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  bool receive(unsigned char* out, std::size_t count) {
    while (count > 0) {
      const ssize_t n = ::recv(fd_, out, count, 0);
      if (n <= 0)
        return false;
      out += n;
      count -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

TEST_F(BlockBomb, IsServedWithinTheLimit) {
  ChildProgram relay(limited_relay({"--speed", "max", "--address", "127.0.0.1", "--port", "0"}));
  const std::regex listening(R"(listening on ws://127\.0\.0\.1:(\d+))");
  const auto line = relay.wait_for_line(
      [&](const std::string& l) { return std::regex_search(l, listening); }, 120s);
  ASSERT_TRUE(line) << relay.output();
  EXPECT_NE(relay.output().find("replaying 20 messages of BOMB"), std::string::npos)
      << relay.output();
  std::smatch port;
  std::regex_search(*line, port, listening);

  FrameCounter client(static_cast<std::uint16_t>(std::stoi(port[1])));
  ASSERT_TRUE(client.subscribe("BOMB")) << relay.output();
  for (int i = 0; i < kBlocks; ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    const auto length = client.next_zero_frame();
    ASSERT_TRUE(length) << relay.output();
    EXPECT_EQ(*length, kMessageBytes);
  }
  relay.send_signal(SIGTERM);
  const auto status = relay.wait_exit(30s);
  EXPECT_TRUE(exited_cleanly(status)) << relay.output();
}

}  // namespace
}  // namespace depthpane::testing
