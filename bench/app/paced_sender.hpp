#pragma once

// A stand-in for the relay's L2 endpoint that sends depth messages at a set
// rate and notes when each one went out, so that the delay to the page can
// be measured per message. Messages are built with the relay simulator's own
// encoder and framing; only the pacing and the time stamps are added here.
//
// Message k (from 1) is a depth change whose size is k, so the book's update
// counter after applying it is k: an update whose update_count is N contains
// every message up to N.

#include <time.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/encode.hpp"
#include "relay/market.hpp"
#include "relay/ws_frame.hpp"

namespace depthpane::bench {

using Clock = std::chrono::steady_clock;

class PacedSender {
 public:
  struct Plan {
    double rate = 1000.0;  // messages per second; 0 sends none (an idle feed)
    std::chrono::milliseconds duration{5000};
    std::size_t snapshot_rows_per_side = 0;  // sent before the paced messages
    std::int32_t positions = 50;             // bid rows the paced messages cycle over
  };

  explicit PacedSender(Plan plan)
      : plan_(plan), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { run(); });
  }

  ~PacedSender() {
    stop_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard lock(socket_mutex_);
      if (socket_)
        socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    thread_.join();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/ws/l2";
  }

  // When the paced messages began and ended (after the snapshot).
  bool finished() const { return finished_; }
  Clock::time_point started_at() const { return started_at_; }
  Clock::time_point finished_at() const { return finished_at_; }
  std::uint64_t sent() const { return sent_; }
  // CPU time of the sending thread up to the end of the paced messages.
  double cpu_seconds() const { return cpu_seconds_; }

  // The send time of message k (1-based): the start of the write that carried it.
  Clock::time_point send_time(std::uint64_t k) const {
    // Batches are in order: find the last batch whose first message is <= k.
    std::size_t lo = 0, hi = batches_.size();
    while (hi - lo > 1) {
      std::size_t mid = (lo + hi) / 2;
      if (batches_[mid].first <= k)
        lo = mid;
      else
        hi = mid;
    }
    return batches_[lo].second;
  }

 private:
  void run() {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec)
      return;
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec)
      return;
    std::istream lines(&request);
    std::string line, key;
    while (std::getline(lines, line)) {
      if (line.rfind("Sec-WebSocket-Key:", 0) == 0 || line.rfind("sec-websocket-key:", 0) == 0) {
        key = line.substr(18);
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of("\r ") + 1);
      }
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        relay::websocket_accept_key(key) + "\r\n\r\n";
    asio::write(socket, asio::buffer(answer), ec);
    if (ec)
      return;
    {
      std::lock_guard lock(socket_mutex_);
      socket_ = &socket;
    }
    // The client's frames (subscribe, pongs) are read and dropped.
    std::thread reader([&socket] {
      char sink[4096];
      boost::system::error_code read_error;
      while (!read_error)
        socket.read_some(asio::buffer(sink), read_error);
    });

    std::uint64_t seq = 1;
    std::string out;
    if (plan_.snapshot_rows_per_side > 0) {
      std::vector<relay::DepthChange> rows;
      for (std::size_t i = 0; i < plan_.snapshot_rows_per_side; ++i) {
        auto position = static_cast<std::int32_t>(i);
        auto offset = static_cast<relay::Ticks>(i);
        rows.push_back({position, relay::DepthOp::insert, true, 10000 - offset, 100, 1});
        rows.push_back({position, relay::DepthOp::insert, false, 10001 + offset, 100, 2});
      }
      relay::append_frame_with(out, relay::Opcode::binary, [&](std::string& frame) {
        relay::encode_snapshot(frame, seq++, "BENCH", rows);
      });
      asio::write(socket, asio::buffer(out), ec);
      out.clear();
    }

    started_at_ = Clock::now();
    const auto end = started_at_ + plan_.duration;
    std::uint64_t k = 0;
    while (!stop_ && plan_.rate > 0) {
      const auto now = Clock::now();
      if (now >= end)
        break;
      const auto due = static_cast<std::uint64_t>(
          std::chrono::duration<double>(now - started_at_).count() * plan_.rate);
      if (due > k) {
        batches_.emplace_back(k + 1, Clock::now());
        for (; k < due; ++k) {
          relay::DepthChange change{
              static_cast<std::int32_t>(k % static_cast<std::uint64_t>(plan_.positions)),
              relay::DepthOp::update,
              true,
              9000 + static_cast<relay::Ticks>(k % 97),
              static_cast<std::int64_t>(k + 1),
              3};
          relay::append_frame_with(out, relay::Opcode::binary, [&](std::string& frame) {
            relay::encode_depth(frame, seq++, "BENCH", change);
          });
        }
        asio::write(socket, asio::buffer(out), ec);
        out.clear();
        sent_ = k;
        if (ec)
          break;
      }
      std::this_thread::sleep_until(now + std::chrono::microseconds(200));
    }
    finished_at_ = Clock::now();
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    cpu_seconds_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
    finished_ = true;
    // Keep the connection open (quiet) until the sender is destroyed.
    while (!stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard lock(socket_mutex_);
      socket_ = nullptr;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    reader.join();
  }

  Plan plan_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex socket_mutex_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> sent_{0};
  Clock::time_point started_at_;
  Clock::time_point finished_at_;
  double cpu_seconds_ = 0;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> batches_;  // first message, write start
};

}  // namespace depthpane::bench
