// depthpane-relay-drain: the cheapest possible L2 client. It subscribes,
// counts binary frames without decoding them and reports how fast they came,
// so that the relay's own speed can be measured apart from any real client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A single send may take just part of the bytes, so it repeats from the first unsent one.
// MSG_NOSIGNAL makes a closed peer show up as an error here instead of ending the process with
// SIGPIPE.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A client frame must be masked; the mask does not need to be secret here.
std::string masked_text_frame(const std::string& text) {
  std::string frame;
  // Final fragment (0x80) with the text opcode (0x1).
  frame.push_back(static_cast<char>(0x81));
  if (text.size() < 126) {
    // The top bit marks the frame as masked, the low seven hold the length: the 38-byte subscribe
    // for AAPL gives 0x80 | 38 = 0xA6.
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    // 126 announces a two-byte length, high byte first, so 300 is sent as 0x01 0x2C. This form
    // reaches 65535 bytes, which is the limit for the text passed in.
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(text.size() >> 8));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i)
    frame.push_back(static_cast<char>(text[i] ^ static_cast<char>(mask[i % 4])));
  return frame;
}

}  // namespace

// After reading its options, the program works through one blocking socket in order: connect, HTTP
// upgrade, subscribe, then the counting loop, which parses frames in place in a single buffer. The
// loop ends at the requested count, at a close frame or when the connection ends.
int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  std::uint16_t port = 30083;
  std::string symbol = "AAPL";
  std::string api_key;
  std::uint64_t count = 1'000'000;

  CLI::App app{
      "depthpane-relay-drain: subscribes to a relay's L2 endpoint over plain ws, counts binary "
      "frames without decoding them and prints messages per second; for measuring the relay "
      "alone (pair it with depthpane-relay --firehose)",
      "depthpane-relay-drain"};
  app.add_option("--address", address, "Relay address (IPv4)")->capture_default_str();
  app.add_option("--port", port, "Relay port")->capture_default_str();
  app.add_option("--symbol", symbol, "Symbol to subscribe to")->capture_default_str();
  app.add_option("--api-key", api_key, "API key for the api_key query parameter")
      ->envname("DEPTHPANE_RELAY_API_KEY");
  app.add_option("--count", count, "Stop after this many binary frames")->capture_default_str();
  // The macro returns from main itself, both for a bad option and after printing the help.
  CLI11_PARSE(app, argc, argv);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (fd < 0 || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    std::fprintf(stderr, "cannot connect to %s:%u: %s\n", address.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string target = "/api/ws/l2";
  if (!api_key.empty())
    target += "?api_key=" + api_key;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + address +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!send_all(fd, request)) {
    std::fprintf(stderr, "cannot send the upgrade request\n");
    return 1;
  }

  std::vector<char> buffer(1 << 20);
  // Bytes of the buffer that hold received data; the rest is room for the next recv.
  std::size_t have = 0;
  std::size_t head_end = std::string::npos;
  // The response head can arrive in pieces, so the whole of what has come is searched after each
  // read. The same read may already bring frames behind the blank line, and these stay in the
  // buffer for the loop below.
  while (head_end == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended during the upgrade\n");
      return 1;
    }
    have += static_cast<std::size_t>(n);
    head_end = std::string_view(buffer.data(), have).find("\r\n\r\n");
  }
  // The status alone is compared. The refusal text is printed with head_end as its length because
  // the buffer has no terminating zero.
  if (std::string_view(buffer.data(), have).substr(0, 12) != "HTTP/1.1 101") {
    std::fprintf(stderr, "upgrade refused: %.*s\n", static_cast<int>(head_end), buffer.data());
    return 1;
  }
  if (!send_all(fd, masked_text_frame(R"({"action":"subscribe","symbol":")" + symbol + "\"}"))) {
    std::fprintf(stderr, "cannot send the subscribe\n");
    return 1;
  }

  // Frames from the relay are unmasked: 2 to 10 header bytes, then the payload.
  std::size_t start = head_end + 4;
  std::uint64_t binary = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point first;
  // Invariant: at never passes have, so the unsigned differences below cannot wrap. Only the first
  // pass begins behind the HTTP head; later ones begin at 0.
  while (binary < count && !closed) {
    std::size_t at = start;
    while (have - at >= 2) {
      const auto b0 = static_cast<unsigned char>(buffer[at]);
      const auto b1 = static_cast<unsigned char>(buffer[at + 1]);
      std::uint64_t length = b1 & 0x7F;
      std::size_t header = 2;
      // Length codes 126 and 127 mean that the real length follows in 2 or 8 bytes, making the
      // header 4 or 10 bytes long.
      if (length == 126)
        header = 4;
      else if (length == 127)
        header = 10;
      if (have - at < header)
        break;
      // Rebuilds the length from its high byte down: 0x04 0x00 gives 4 * 256 + 0 = 1024.
      if (header > 2) {
        length = 0;
        for (std::size_t k = 2; k < header; ++k)
          length = (length << 8) | static_cast<unsigned char>(buffer[at + k]);
      }
      // The frame is still incomplete. at stays on its first byte, so it is parsed again from
      // there after the next read.
      if (have - at < header + length)
        break;
      const int opcode = b0 & 0x0F;
      if (opcode == 0x2) {
        // The clock starts at the first binary frame, which keeps the connect, upgrade and
        // subscribe out of the measured time.
        if (binary++ == 0)
          first = std::chrono::steady_clock::now();
        // Counts header bytes too, so MB/s describes the frame stream and not just payloads.
        // Frames other than binary and close are stepped over uncounted.
        bytes += header + length;
      } else if (opcode == 0x8) {
        closed = true;
        break;
      }
      at += header + static_cast<std::size_t>(length);
      if (binary >= count)
        break;
    }
    if (binary >= count || closed)
      break;
    // Keep the unparsed tail at the front; grow for frames bigger than the buffer.
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
    start = 0;
    if (have == buffer.size())
      buffer.resize(buffer.size() * 2);
    const ssize_t n = ::recv(fd, buffer.data() + have, buffer.size() - have, 0);
    if (n <= 0)
      break;
    // Counts reads made while measuring; those of the upgrade are left out.
    ++reads;
    have += static_cast<std::size_t>(n);
  }
  const double seconds =
      binary > 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count()
                 : 0.0;
  std::printf(
      "received %llu binary frames (%llu bytes) in %.3f s: %.0f messages/s, %.1f MB/s, %llu "
      "reads\n",
      static_cast<unsigned long long>(binary), static_cast<unsigned long long>(bytes), seconds,
      seconds > 0 ? static_cast<double>(binary) / seconds : 0.0,
      seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0,
      static_cast<unsigned long long>(reads));
  ::close(fd);
  // The figures are printed even when the connection ended early, but the exit status then tells a
  // script that the count was not reached.
  return binary >= count ? 0 : 1;
}
