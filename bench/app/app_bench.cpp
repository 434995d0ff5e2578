// app_bench: figures for the application core, printed as text.
//
//   app_bench [--seconds S] [--idle-seconds I] [--rate R]
//   app_bench --soak-minutes M [--rate R]
//
// With --rate only the delay at that rate is measured. --soak-minutes runs
// only the soak (4. below), at 100,000 messages per second unless --rate says
// otherwise.
//
// 1. Delay from a relay send to the depth-update that contains it, in one
//    process (core, WebSocket transport, real 100 ms tick), at 1,000 and
//    100,000 depth messages per second: median, 99th percentile, maximum,
//    and the backlog (messages sent but not yet in a published update) at
//    the start and the end of the run.
// 2. CPU use of depthpane-headless on an idle connection.
// 3. Resident memory of depthpane-headless with a 2,000-row book.
// 4. Soak: depthpane-headless with a 2,000-row book fed for M minutes at a
//    steady rate: resident memory at the start and the end (and each
//    minute), the 99th percentile of the delay from send to depth-update per
//    5-minute slice, CPU per message.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/connection.hpp"
#include "common/cpu_time.hpp"
#include "headless_process.hpp"
#include "paced_sender.hpp"

namespace {

using depthpane::bench::process_cpu_seconds;

namespace asio = boost::asio;
using namespace depthpane;
using bench::Clock;
using bench::PacedSender;

// Notes the time and update_count of every depth-update.
class TimingShell final : public app::Shell {
 public:
  // One published depth-update as the page would see it: when it reached the shell and how many
  // book changes it contains.
  struct Update {
    Clock::time_point at;
    std::uint64_t count;
  };

  void emit(std::string_view event, std::string payload_json) override {
    // The time is taken before the JSON is parsed and before the lock is awaited, so neither adds
    // to the measured delay.
    const auto at = Clock::now();
    if (event != app::event_name::kDepthUpdate)
      return;
    auto count = app::Json::parse(payload_json)["update_count"].get<std::uint64_t>();
    // Only the append is done under the lock; the parse above runs outside it, so a waiting reader
    // is not held up by it.
    std::lock_guard lock(mutex_);
    updates_.push_back({at, count});
    changed_.notify_all();
  }
  // The window operations do nothing and report success, since there is no window here.
  void set_main_title(std::string_view) override {}
  Result<void> set_always_on_top(bool) override { return {}; }
  Result<void> close_window() override { return {}; }
  std::string_view name() const override { return "bench"; }

  // Looks at the newest update only, which is enough as long as counts do not fall. Returns false
  // on timeout, and also when nothing was published, even for a count of 0.
  bool wait_for_count(std::uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return !updates_.empty() && updates_.back().count >= count; });
  }
  // Returns a copy, so the caller can walk it without the lock while emit() goes on appending.
  std::vector<Update> updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Update> updates_;
};

// Keeps the fraction: 1,500 microseconds give 1.5.
double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs one command on the pool and blocks until it has finished. An error result is printed and
// the caller carries on; an exception from the coroutine is rethrown here by get().
void run_command(asio::thread_pool& pool, const std::shared_ptr<app::AppState>& state,
                 std::string name, app::Json args) {
  // The lambda captures by value, so the coroutine works on its own copies of state, name and args
  // and not on the caller's references.
  auto outcome = asio::co_spawn(
                     pool,
                     [=]() -> asio::awaitable<std::optional<Result<app::Json>>> {
                       co_return co_await app::invoke_command(state, name, args);
                     },
                     asio::use_future)
                     .get();
  if (!*outcome)
    std::fprintf(stderr, "%s failed: %s\n", name.c_str(), outcome->error().c_str());
}

// Runs sender and core in this process, so send times and update times come from the same steady
// clock and can be subtracted directly.
void measure_delay(double rate, std::chrono::milliseconds duration) {
  // The sender listens on a free port as soon as it is constructed, so url() is valid for the
  // config below. Pacing starts only after the core has connected.
  PacedSender sender({.rate = rate, .duration = duration});
  asio::thread_pool pool(2);
  auto shell = std::make_shared<TimingShell>();
  app::LaunchConfig config;
  config.remote = sender.url();
  config.protocol = "ws";
  auto state = app::AppState::create(pool.get_executor(), config, shell);
  // Counts the whole process, the sending thread included; that thread's share is subtracted in
  // the last line printed.
  const double cpu_before = process_cpu_seconds();
  run_command(pool, state, "connect", app::Json::parse(R"({"symbol":"BENCH","depth":15})"));

  // The sender writes its start and end times, CPU time and batch list without a lock and sets the
  // atomic finished flag last. They may be read only after this loop has seen the flag.
  while (!sender.finished())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This plan has no snapshot, so message k brings the update count to k, and the count to wait
  // for equals the number sent.
  const bool complete = shell->wait_for_count(sender.sent(), std::chrono::seconds(10));
  const double cpu = process_cpu_seconds() - cpu_before;
  auto updates = shell->updates();
  // The stop procedure must complete before pool.stop(), which abandons work still queued.
  asio::co_spawn(pool, app::stop_procedure(*state), asio::use_future).get();
  pool.stop();
  pool.join();

  // Each message's delay: from its send to the first update whose count covers it.
  std::vector<double> delays;
  delays.reserve(sender.sent());
  // Highest message number already given a delay. With updates at counts 3 and 7, messages 1 to 3
  // are timed against the first update and 4 to 7 against the second.
  std::uint64_t covered = 0;
  std::vector<std::pair<double, std::uint64_t>> backlog;  // (seconds into the run, messages behind)
  for (const auto& update : updates) {
    // The second bound keeps k within the messages that were sent, the only ones send_time() can
    // answer for.
    for (std::uint64_t k = covered + 1; k <= update.count && k <= sender.sent(); ++k)
      delays.push_back(ms(update.at - sender.send_time(k)));
    // An update that repeats an earlier count adds no delays and does not move the mark back.
    covered = std::max(covered, update.count);
    // Once sending has ended, elapsed time times rate would keep growing with nothing being sent,
    // so later updates are left out of the backlog.
    if (update.at <= sender.finished_at()) {
      const double into = std::chrono::duration<double>(update.at - sender.started_at()).count();
      // The expected number follows the schedule, not sent(), so a sender running late also shows
      // as backlog. At 1,000/s, 2 s into the run, 2,000 are due; an update count of 1,950 gives a
      // backlog of 50.
      const auto should_have = static_cast<std::uint64_t>(into * rate);
      // The comparison avoids an unsigned wrap when the update is ahead of the truncated schedule.
      backlog.emplace_back(into, should_have > update.count ? should_have - update.count : 0);
    }
  }
  std::sort(delays.begin(), delays.end());
  // Picks an element of the sorted delays without interpolating, rounding the index down: with 100
  // delays, q = 0.5 gives index 49.
  auto at = [&](double q) {
    return delays.empty() ? 0.0 : delays[static_cast<std::size_t>(q * (delays.size() - 1))];
  };
  const double seconds = ms(sender.finished_at() - sender.started_at()) / 1000.0;
  std::printf("rate %.0f/s: sent %llu in %.2f s (%.0f/s achieved), %zu updates%s\n", rate,
              static_cast<unsigned long long>(sender.sent()), seconds, sender.sent() / seconds,
              updates.size(), complete ? "" : " (last messages never published!)");
  std::printf("  delay send -> depth-update: median %.2f ms, p99 %.2f ms, max %.2f ms\n", at(0.5),
              at(0.99), delays.empty() ? 0.0 : delays.back());
  // With fewer than four entries a quarter would be empty and its average a division by zero.
  if (backlog.size() >= 4) {
    auto average = [](auto begin, auto end) {
      double sum = 0;
      for (auto it = begin; it != end; ++it)
        sum += static_cast<double>(it->second);
      return sum / static_cast<double>(end - begin);
    };
    // Rounded down: of 50 entries the first 12 and the last 12 are averaged. A last quarter well
    // above the first means that the core is falling behind.
    const auto quarter = backlog.size() / 4;
    std::printf("  backlog at publication: first quarter %.0f msgs, last quarter %.0f msgs\n",
                average(backlog.begin(), backlog.begin() + static_cast<std::ptrdiff_t>(quarter)),
                average(backlog.end() - static_cast<std::ptrdiff_t>(quarter), backlog.end()));
  }
  std::printf(
      "  CPU: %.2f s for %.2f s of run (%.2f s in the process without the sending thread)\n", cpu,
      seconds, cpu - sender.cpu_seconds());
}

// depthpane-headless as the benchmark drives it: the tests' child-process
// driver, noting the arrival time and update_count of every depth-update as
// it is read, and the child's CPU and memory from /proc.
class Headless {
 public:
  explicit Headless(const std::vector<std::string>& arguments)
      : process_(arguments, testing::HeadlessProcess::Environment::test_world,
                 [this](std::string_view line, Clock::time_point read_at) {
                   note_update_count(read_at, line);
                 }) {}

  void send(const std::string& line) { process_.send_line(line); }

  // Waits for an output line containing `text`, counting from line `from`.
  bool wait_for(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The predicate searches each parsed line as dump() writes it again, so `text` must match that
    // spelling, not the child's original spacing.
    return process_.out.wait_until(
        [&](const std::vector<app::Json>& lines) {
          // Passing an earlier line_count() as `from` restricts the search to lines that arrived
          // after that call.
          for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i].dump().find(text) != std::string::npos)
              return true;
          return false;
        },
        timeout);
  }
  std::size_t line_count() { return process_.out.size(); }

  // Arrival time and update_count of every depth-update so far.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> update_counts() {
    std::lock_guard lock(mutex_);
    return update_counts_;
  }

  // utime + stime of the child, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field of stat is the command name in parentheses, which may itself contain spaces
    // or parentheses. Cutting after the last ')' and the space behind it makes the next word field
    // 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // `i` is the field's number as /proc counts them, from 1; utime is 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14)
        utime = std::stoull(field);
      if (i == 15)
        stime = std::stoull(field);
    }
    // The kernel reports clock ticks. At 100 ticks per second, 250 ticks are 2.5 s, and
    // differences below 0.01 s cannot be seen.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  // A "Vm..." line of /proc/<pid>/status, in kB.
  long status_kb(const std::string& key) const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind(key + ":", 0) == 0)
        return std::stol(line.substr(key.size() + 1));
    // No such line, or the status file could not be read.
    return -1;
  }

 private:
  // Called from the process's reader thread, hence the lock. It searches the raw text instead of
  // parsing JSON, so it relies on there being no space after the key's colon.
  void note_update_count(Clock::time_point at, std::string_view line) {
    static constexpr std::string_view kKey = "\"update_count\":";
    if (line.find("\"depth-update\"") == std::string_view::npos)
      return;
    const auto key = line.find(kKey);
    if (key == std::string_view::npos)
      return;
    std::uint64_t count = 0;
    const char* digits = line.data() + key + kKey.size();
    // from_chars stops at the first character that is not a digit; a line without a valid number
    // is not recorded.
    if (std::from_chars(digits, line.data() + line.size(), count).ec == std::errc()) {
      std::lock_guard lock(mutex_);
      update_counts_.emplace_back(at, count);
    }
  }

  // Declared before the process, whose reader thread calls into them.
  std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> update_counts_;
  // Being last, it is destroyed first, while the mutex and the vector its callback uses still
  // exist.
  testing::HeadlessProcess process_;
};

void measure_idle_cpu(std::chrono::milliseconds window) {
  // At rate 0 the sender skips its paced loop and holds the connection open and quiet until it is
  // destroyed.
  PacedSender sender({.rate = 0, .duration = window});
  Headless headless({"BENCH", "--remote", sender.url()});
  if (!headless.wait_for("\"connected\":true")) {
    std::printf("idle: no connection\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // start-up settles
  // Only the difference between two readings counts, so the CPU spent starting and connecting is
  // left out.
  const double before = headless.cpu_seconds();
  std::this_thread::sleep_for(window);
  const double used = headless.cpu_seconds() - before;
  const double seconds = std::chrono::duration<double>(window).count();
  // For example, 0.05 s used in a 20 s window is 0.25% of a core.
  std::printf("idle connection: depthpane-headless used %.3f s CPU in %.1f s (%.2f%% of a core)\n",
              used, seconds, 100.0 * used / seconds);
}

void measure_memory() {
  // Rate 0 with a snapshot: 1,000 rows on each side go out after the handshake, then nothing more.
  PacedSender sender(
      {.rate = 0, .duration = std::chrono::milliseconds(1), .snapshot_rows_per_side = 1000});
  Headless headless({"--remote", sender.url()});
  // A harmless command whose answer shows that the process is up and serving, so the first reading
  // is not taken in the middle of start-up.
  headless.send(R"({"id":0,"cmd":"get_state"})");
  headless.wait_for("\"id\":0");
  const long before = headless.status_kb("VmRSS");
  headless.send(R"({"id":1,"cmd":"connect","args":{"symbol":"BENCH","depth":15}})");
  // Each snapshot row counts as one change, so 2 x 1,000 rows end at 2,000.
  if (!headless.wait_for("\"update_count\":2000")) {
    std::printf("memory: the 2,000-row snapshot was not published\n");
    return;
  }
  const long at_depth_15 = headless.status_kb("VmRSS");
  // Taken before the command is sent, so the wait below cannot be satisfied by an update published
  // at depth 15.
  const auto from = headless.line_count();
  // The snapshot puts every row at its own price, so 2,000 is more than the 1,000 levels a side
  // has.
  headless.send(R"({"id":2,"cmd":"set_depth","args":{"depth":2000}})");
  headless.wait_for("depth-update", from);
  // VmHWM is the highest resident size since the process started, so it can exceed all the other
  // readings.
  std::printf(
      "memory, depthpane-headless: %ld kB before connecting; 2,000-row book: %ld kB at depth 15, "
      "%ld kB after publishing all 1,000 levels per side (peak %ld kB)\n",
      before, at_depth_15, headless.status_kb("VmRSS"), headless.status_kb("VmHWM"));
}

// The delays of one slice of the soak, in 0.1 ms buckets (the last one
// holds everything from 10 s on).
class DelayHistogram {
 public:
  void add(double ms, std::uint64_t messages) {
    // 12.34 ms falls in bucket 123, which covers 12.3 to 12.4 ms. A negative delay goes into
    // bucket 0, and the upper limit keeps the index inside the vector.
    const auto bucket = std::min<std::size_t>(static_cast<std::size_t>(std::max(ms, 0.0) * 10.0),
                                              buckets_.size() - 1);
    buckets_[bucket] += messages;
    count_ += messages;
    max_ms_ = std::max(max_ms_, ms);
  }
  std::uint64_t count() const { return count_; }
  double max_ms() const { return max_ms_; }
  // Returns the upper edge of the bucket that holds the wanted message. With three messages in
  // bucket 123, q = 0.5 wants index 1 and gives 12.4 ms. The result can therefore lie up to 0.1 ms
  // above max_ms(), which is exact.
  double quantile_ms(double q) const {
    const auto wanted = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > wanted)
        return static_cast<double>(i + 1) / 10.0;
    }
    // Reached when no bucket passes the wanted count: an empty histogram, which gives 0, or q = 1.
    return max_ms_;
  }

 private:
  // About 800 kB per slice however many messages it holds; at 100,000 messages per second a slice
  // has 30 million.
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(100'001, 0);
  std::uint64_t count_ = 0;
  double max_ms_ = 0;
};

void measure_soak(double rate, std::chrono::minutes duration) {
  constexpr std::size_t kRowsPerSide = 1000;
  // The snapshot rows are counted before the paced messages, so in this run message k brings
  // update_count to 2,000 + k.
  constexpr std::uint64_t kSnapshotRows = 2 * kRowsPerSide;
  PacedSender sender({.rate = rate,
                      .duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration),
                      .snapshot_rows_per_side = kRowsPerSide});
  Headless headless({"--remote", sender.url()});
  headless.send(R"({"id":1,"cmd":"connect","args":{"symbol":"BENCH","depth":15}})");
  if (!headless.wait_for("\"update_count\":")) {
    std::printf("soak: no depth-update\n");
    return;
  }
  // Read after the first depth-update, so connecting is not part of the growth or of the CPU per
  // message.
  const long rss_start = headless.status_kb("VmRSS");
  const double cpu_start = headless.cpu_seconds();
  std::printf("soak: %.0f msg/s for %lld min, 2,000-row book; RSS at start %ld kB\n", rate,
              static_cast<long long>(duration.count()), rss_start);
  std::vector<long> rss_each_minute;
  auto next_minute = Clock::now() + std::chrono::minutes(1);
  while (!sender.finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (Clock::now() >= next_minute) {
      rss_each_minute.push_back(headless.status_kb("VmRSS"));
      std::printf("  minute %zu: RSS %ld kB, %llu sent\n", rss_each_minute.size(),
                  rss_each_minute.back(), static_cast<unsigned long long>(sender.sent()));
      std::fflush(stdout);
      // Advances from the planned time, not from now, so late wake-ups do not add up.
      next_minute += std::chrono::minutes(1);
    }
  }
  const std::uint64_t last_count = kSnapshotRows + sender.sent();
  const bool complete = headless.wait_for(
      "\"update_count\":" + std::to_string(last_count),
      headless.line_count() > 50 ? headless.line_count() - 50 : 0, std::chrono::seconds(10));
  const double cpu = headless.cpu_seconds() - cpu_start;
  const long rss_end = headless.status_kb("VmRSS");

  // Each message's delay: from its send to the first update whose count
  // covers it, gathered per 5-minute slice of send time.
  const auto slice = std::chrono::minutes(5);
  std::vector<DelayHistogram> slices;
  std::uint64_t covered = 0;
  for (const auto& [at, count] : headless.update_counts()) {
    // Such an update holds no paced message, and the unsigned subtraction below needs a count
    // above the snapshot's.
    if (count <= kSnapshotRows)
      continue;
    const std::uint64_t upto = std::min<std::uint64_t>(count - kSnapshotRows, sender.sent());
    for (std::uint64_t k = covered + 1; k <= upto; ++k) {
      const auto sent_at = sender.send_time(k);
      // Dividing two durations gives a whole number: a message sent 7 minutes in belongs to index
      // 1. Filing by send time keeps a late message in the slice where its delay began.
      const auto index = static_cast<std::size_t>((sent_at - sender.started_at()) / slice);
      if (slices.size() <= index)
        slices.resize(index + 1);
      slices[index].add(ms(at - sent_at), 1);
    }
    covered = std::max(covered, upto);
  }
  std::printf("soak: sent %llu, %s; RSS start %ld kB, end %ld kB; CPU %.1f s, %.3f us/message\n",
              static_cast<unsigned long long>(sender.sent()),
              complete ? "all published" : "LAST MESSAGES NEVER PUBLISHED", rss_start, rss_end, cpu,
              cpu / static_cast<double>(sender.sent()) * 1e6);
  // The minute labels assume 5-minute slices and must change together with `slice`.
  for (std::size_t i = 0; i < slices.size(); ++i)
    std::printf(
        "  slice %zu (minutes %zu-%zu): %llu messages, p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        i + 1, i * 5, i * 5 + 5, static_cast<unsigned long long>(slices[i].count()),
        slices[i].quantile_ms(0.5), slices[i].quantile_ms(0.99), slices[i].max_ms());
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end has closed would otherwise kill the benchmark; now
  // the write returns an error instead.
  signal(SIGPIPE, SIG_IGN);
  std::chrono::milliseconds seconds{5000};
  std::chrono::milliseconds idle_seconds{20000};
  double only_rate = 0;
  long soak_minutes = 0;
  // Stops one short of the end, so argv[i + 1] exists; a last argument is never taken as an
  // option. Unknown options are ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    // Fractions are allowed: 2.5 becomes 2,500 ms. The other two options parse the same argument
    // again in their own units.
    auto value = std::chrono::milliseconds(static_cast<long>(std::atof(argv[i + 1]) * 1000));
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = value;
    else if (std::strcmp(argv[i], "--idle-seconds") == 0)
      idle_seconds = value;
    else if (std::strcmp(argv[i], "--rate") == 0)
      only_rate = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--soak-minutes") == 0)
      soak_minutes = std::atol(argv[i + 1]);
  }
  // Checked first, so that --rate given with it sets the soak's rate. Zero, or text that is not a
  // number, counts as the option not being given.
  if (soak_minutes > 0) {
    measure_soak(only_rate > 0 ? only_rate : 100000.0, std::chrono::minutes(soak_minutes));
    return 0;
  }
  if (only_rate > 0) {
    measure_delay(only_rate, seconds);
    return 0;
  }

  measure_delay(1000.0, seconds);
  measure_delay(100000.0, seconds);
  measure_idle_cpu(idle_seconds);
  measure_memory();
  return 0;
}
