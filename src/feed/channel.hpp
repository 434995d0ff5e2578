#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace depthpane::feed {

// A bounded first-in first-out channel with one sending and one receiving end.
// A send waits while the channel is full. Dropping the receiver closes the
// channel for the sender; dropping the sender lets the receiver drain what is
// buffered and then see the end.
template <class T>
using ChannelImpl =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<ChannelImpl<T>> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      finish();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { finish(); }

  // Hands `value` over, waiting while the channel is full. False when the
  // receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    if (channel_->try_send(boost::system::error_code{}, std::move(value)))
      co_return true;
    if (!channel_->is_open())
      co_return false;
    auto [ec] = co_await channel_->async_send(boost::system::error_code{}, std::move(value),
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Hands `value` over only if there is room at once.
  bool try_send(T& value) {
    return channel_->try_send(boost::system::error_code{}, std::move(value));
  }

  bool receiver_alive() const { return channel_->is_open(); }

 private:
  // The end of the stream travels behind the buffered values, so the receiver
  // still gets every value sent before the sender went away.
  void finish() {
    if (!channel_ || !channel_->is_open())
      return;
    if (!channel_->try_send(boost::asio::error::eof, T{}))
      channel_->async_send(boost::asio::error::eof, T{},
                           [keep = channel_](boost::system::error_code) {});
  }

  std::shared_ptr<ChannelImpl<T>> channel_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ChannelImpl<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or none once the sender is gone and the buffer is empty.
  // Throws on cancellation of the awaiting task.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto [ec, value] =
        co_await channel_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec)
      co_return std::optional<T>(std::move(value));
    if (ec == boost::asio::error::eof || !channel_->is_open()) {
      channel_->close();
      co_return std::nullopt;
    }
    throw boost::system::system_error(ec);
  }

  // The next value if one is buffered now; `ended` is set once the stream ended.
  std::optional<T> try_receive(bool& ended) {
    std::optional<T> out;
    bool got = channel_->try_receive([&](boost::system::error_code ec, T value) {
      if (ec)
        ended = true;
      else
        out.emplace(std::move(value));
    });
    if (got && ended)
      channel_->close();
    if (!got && !channel_->is_open())
      ended = true;
    return out;
  }

 private:
  void close() {
    if (!channel_)
      return;
    // cancel() first: close() alone leaves a sender that waits for room waiting forever.
    channel_->cancel();
    channel_->close();
  }

  std::shared_ptr<ChannelImpl<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity) {
  auto channel = std::make_shared<ChannelImpl<T>>(executor, capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace depthpane::feed
