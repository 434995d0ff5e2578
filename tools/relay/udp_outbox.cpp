/*
 * Sends the queued packets, which lie back to back in buffer_ with their lengths in sizes_, in
 * batches through sendmmsg, then moves what the socket did not take to the front for the next
 * call. `sent` counts packets and `offset` bytes; they must advance together, since each trims one
 * of the two containers.
 */
#include "relay/udp_outbox.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace depthpane::relay {

bool UdpOutbox::flush(int fd, const boost::asio::ip::udp::endpoint& to) {
  std::size_t sent = 0;
  std::size_t offset = 0;
  while (sent < sizes_.size()) {
    const std::size_t count = std::min(sizes_.size() - sent, kBatch);
    std::array<iovec, kBatch> iov;
    std::array<mmsghdr, kBatch> headers{};
    std::size_t at = offset;
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = {buffer_.data() + at, sizes_[sent + i]};
      at += sizes_[sent + i];
      headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, headers.data(), static_cast<unsigned>(count), 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      // Any other failure drops the burst: QUIC resends what mattered.
      sent = sizes_.size();
      offset = used_;
      break;
    }
    // The socket may take fewer packets than offered, so only the first n lengths count: with
    // sizes 100, 50, 70 and n = 2, offset grows by 150.
    for (int i = 0; i < n; ++i)
      offset += sizes_[sent + static_cast<std::size_t>(i)];
    sent += static_cast<std::size_t>(n);
  }
  std::memmove(buffer_.data(), buffer_.data() + offset, used_ - offset);
  used_ -= offset;
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(sent));
  return sizes_.empty();
}

}  // namespace depthpane::relay
