#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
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

// What both ends hold. Boost 1.81's channel wakes a sender that waits for
// room only through cancel(), and close() is a second step that leaves such a
// sender alone: a wait that began between the two, on another thread, would
// last for ever (and the sender's end-of-stream wait keeps the channel, with
// everything buffered in it, alive until the runtime stops). `ends` makes the
// receiver's cancel-and-close one step for the senders: a wait starts either
// before it, and is woken, or after it, and meets the channel closed.
template <class T>
struct SharedChannel {
  SharedChannel(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : channel(executor, capacity) {}

  std::mutex ends;
  ChannelImpl<T> channel;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<SharedChannel<T>> channel) : channel_(std::move(channel)) {}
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
    if (channel_->channel.try_send(boost::system::error_code{}, std::move(value)))
      co_return true;
    if (!channel_->channel.is_open())
      co_return false;
    auto [ec] = co_await wait_to_send(boost::system::error_code{}, std::move(value),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }

  // Hands `value` over only if there is room at once.
  bool try_send(T& value) {
    return channel_->channel.try_send(boost::system::error_code{}, std::move(value));
  }

  bool receiver_alive() const { return channel_->channel.is_open(); }

 private:
  // A send that waits for room; it starts under `ends` (see SharedChannel).
  // The channel posts every completion, so none runs under the lock.
  template <class Token>
  auto wait_to_send(boost::system::error_code code, T value, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [shared = channel_](auto handler, boost::system::error_code code, T value) {
          std::lock_guard lock(shared->ends);
          shared->channel.async_send(code, std::move(value), std::move(handler));
        },
        token, code, std::move(value));
  }

  // The end of the stream travels behind the buffered values, so the receiver
  // still gets every value sent before the sender went away.
  void finish() {
    if (!channel_ || !channel_->channel.is_open())
      return;
    if (!channel_->channel.try_send(boost::asio::error::eof, T{}))
      wait_to_send(boost::asio::error::eof, T{}, [keep = channel_](boost::system::error_code) {});
  }

  std::shared_ptr<SharedChannel<T>> channel_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<SharedChannel<T>> channel) : channel_(std::move(channel)) {}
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
    auto received = co_await receive_in_race();
    if (!received)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(*received);
  }

  // As receive(), but a cancellation is an answer (none), not an exception:
  // for a branch of a race, which the race cancels whenever another branch
  // wins, and where a throw for each lost race cost more than the wake-up.
  boost::asio::awaitable<std::optional<std::optional<T>>> receive_in_race() {
    auto [ec, value] =
        co_await channel_->channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec)
      co_return std::optional<T>(std::move(value));
    if (ec == boost::asio::error::eof || !channel_->channel.is_open()) {
      channel_->channel.close();
      co_return std::optional<T>();
    }
    co_return std::nullopt;
  }

  // The next value if one is buffered now; `ended` is set once the stream ended.
  std::optional<T> try_receive(bool& ended) {
    std::optional<T> out;
    bool got = channel_->channel.try_receive([&](boost::system::error_code ec, T value) {
      if (ec)
        ended = true;
      else
        out.emplace(std::move(value));
    });
    if (got && ended)
      channel_->channel.close();
    if (!got && !channel_->channel.is_open())
      ended = true;
    return out;
  }

 private:
  void close() {
    if (!channel_)
      return;
    // cancel() first: close() alone leaves a sender that waits for room
    // waiting for ever; no wait starts between the two (see SharedChannel).
    std::lock_guard lock(channel_->ends);
    channel_->channel.cancel();
    channel_->channel.close();
  }

  std::shared_ptr<SharedChannel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity) {
  auto channel = std::make_shared<SharedChannel<T>>(executor, capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace depthpane::feed
