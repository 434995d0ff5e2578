/*
 * Keeps the books for the relay's connections: a numbered record for each, the count of live
 * sessions, and the list stop() uses to abort them. Changes are made under one mutex and, where a
 * waiter may depend on them, followed by a notification after it is released. A session registers
 * with session_started(), runs through run_session(), and is counted out by its completion
 * handler.
 */
#include "relay/relay_shared.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "runtime/log.hpp"

namespace depthpane::relay {

RelayShared::RelayShared(boost::asio::any_io_executor executor_in, RelayOptions options_in)
    : options(std::move(options_in)), executor(std::move(executor_in)) {}

// Returns a reference into the observation without locking: the caller must hold the mutex for as
// long as it uses it.
std::vector<ConnectionRecord>& RelayShared::records(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::l2:
      return observation.l2;
    case Endpoint::luld:
      return observation.luld;
    case Endpoint::quic:
      break;
  }
  return observation.quic;
}

std::size_t RelayShared::add_connection(Endpoint endpoint, std::string target) {
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    auto& records = this->records(endpoint);
    // The index is the size before the append, so the first connection gets 0. update() later uses
    // it as a position, so records must never be removed or reordered.
    index = records.size();
    ConnectionRecord record;
    record.endpoint = endpoint;
    record.index = index;
    record.target = std::move(target);
    records.push_back(std::move(record));
  }
  changed.notify_all();
  return index;
}

void RelayShared::count_key_rejection() {
  {
    std::lock_guard lock(mutex);
    ++observation.key_rejections;
  }
  changed.notify_all();
}

bool RelayShared::session_started(std::weak_ptr<SessionControl> session) {
  std::lock_guard lock(mutex);
  if (stopped)
    return false;
  // Drops sessions that are gone, so the list does not grow with every past connection.
  std::erase_if(sessions, [](const auto& s) { return s.expired(); });
  sessions.push_back(std::move(session));
  ++live_sessions;
  return true;
}

void RelayShared::session_ended() {
  {
    std::lock_guard lock(mutex);
    // Must match exactly one successful session_started(); the count is unsigned and would wrap
    // below zero.
    --live_sessions;
  }
  changed.notify_all();
}

void run_session(std::shared_ptr<RelayShared> shared, const boost::asio::any_io_executor& strand,
                 boost::asio::awaitable<void> run, std::string_view what) {
  boost::asio::co_spawn(strand, std::move(run), [shared, what](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::relay()->error("{} failed: {}", what, e.what());
      }
    }
    // Reached after a normal end and after a logged exception alike; without it wait_stopped()
    // would run into its timeout.
    shared->session_ended();
  });
}

std::string_view endpoint_label(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::l2:
      return "L2";
    case Endpoint::luld:
      return "LULD";
    case Endpoint::quic:
      break;
  }
  return "QUIC";
}

std::string escaped(std::string_view text) {
  // The cut to 64 bytes comes before the escaping, so the quoted result can be longer than that.
  return fmt::format("{:?}", text.substr(0, 64));
}

}  // namespace depthpane::relay
