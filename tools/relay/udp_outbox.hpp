#pragma once

// Packets of one connection on their way out, handed to the socket several
// at a time: one system call for a burst instead of one per packet.

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace depthpane::relay {

class UdpOutbox {
 public:
  explicit UdpOutbox(std::size_t capacity) : buffer_(capacity) {}

  // Room for the next packet: the same place until commit().
  std::uint8_t* room(std::size_t size) {
    if (used_ + size > buffer_.size())
      buffer_.resize(used_ + size);
    return buffer_.data() + used_;
  }
  void commit(std::size_t size) {
    sizes_.push_back(size);
    used_ += size;
  }
  bool empty() const { return sizes_.empty(); }

  // Sends what it holds to `to`; false when the socket took only part of
  // it (the rest stays for the next flush).
  bool flush(int fd, const boost::asio::ip::udp::endpoint& to);

 private:
  static constexpr std::size_t kBatch = 64;
  std::vector<std::uint8_t> buffer_;
  std::vector<std::size_t> sizes_;
  std::size_t used_ = 0;
};

}  // namespace depthpane::relay
