// depthpane-relay: a local market-data relay simulator.

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <optional>
#include <string>
#include <variant>

#include "relay/relay_server.hpp"
#include "relay/replay_command.hpp"
#include "relay/replay_symbol_watch.hpp"
#include "relay/synthetic_recording.hpp"
#include "runtime/log.hpp"

namespace {

// Turns the command line into relay options and then does one of three jobs: write a synthetic
// recording, settle a replay request that ends without serving, or run the server until a signal
// stops it. Parsing writes straight into the options where the types match and into locals
// otherwise; those locals are copied over once parsing has succeeded. The options are complete
// before the server takes them by move, and nothing reads them afterwards. One thread runs the
// event loop, which carries both the server and the signal wait.
constexpr const char* kDescription =
    "depthpane-relay: a local market-data relay simulator for demos, tests and benchmarks.\n"
    "Serves the L2 feed (MessagePack binary frames) at /api/ws/l2 and LULD bands (JSON) at\n"
    "/api/ws/luld over ws, or wss with --tls-cert/--tls-key. Clients subscribe with\n"
    "{\"action\":\"subscribe\",\"symbol\":\"AAPL\"} and answer {\"type\":\"Ping\"} with\n"
    "{\"action\":\"pong\"}. With --quic-cert/--quic-key it also serves the L2 feed over QUIC\n"
    "(ALPN velmora-l2; an auth line, a subscribe line, then MessagePack datagrams or\n"
    "length-prefixed unidirectional streams). Each symbol's market is a pure function of\n"
    "--seed and the symbol; --replay serves a recording instead. The first log lines give the\n"
    "bound addresses and ports. Ctrl-C stops it.";

// Upper limit of both interval options. The product is computed as int before it is widened: one
// day is 86,400,000 and fits, but a limit of 25 days (2,160,000,000) would overflow, so a longer
// one needs a 64-bit first factor.
constexpr std::uint64_t kDayMs = 24 * 60 * 60 * 1000;

}  // namespace

// Exit status: 0 after a normal stop or a written recording, 1 when logging, the recording or the
// server's start fails, 2 when the scenario does not load. Parse errors and --help take their
// status from CLI11, and a replay that ends early supplies its own.
int main(int argc, char** argv) {
  using depthpane::relay::RelayOptions;
  // The defaults set here are also the ones --help shows, since capture_default_str reads each
  // bound variable at the time of its call.
  RelayOptions options;
  std::string api_key;
  std::string tls_cert;
  std::string tls_key;
  std::string scenario_file;
  std::string quic_cert;
  std::string quic_key;
  std::string quic_delivery = "stream";
  std::uint64_t firehose = 0;
  // Seeded from the options, so that copying the value back after parsing changes nothing when the
  // flag is absent.
  std::uint64_t ping_ms = static_cast<std::uint64_t>(options.ping_interval.count());
  std::uint64_t luld_ms = static_cast<std::uint64_t>(options.luld_interval.count());

  CLI::App app{kDescription, "depthpane-relay"};
  app.add_option("--address", options.address, "Address to listen on (IPv4 or IPv6)")
      ->capture_default_str();
  app.add_option("--port", options.port,
                 "Port to listen on; 0 picks a free port (the 'listening on' line names it)")
      ->capture_default_str();
  // The environment variable is consulted only when the flag is absent, and a value found there
  // counts as the option being given.
  auto* key_option =
      app.add_option("--api-key", api_key,
                     "Require this key in the api_key query parameter of every upgrade request "
                     "(HTTP 401 otherwise) and in the QUIC auth line; without it every request is "
                     "accepted. Never logged")
          ->envname("DEPTHPANE_RELAY_API_KEY");
  auto* cert_option = app.add_option("--tls-cert", tls_cert,
                                     "PEM certificate chain; with --tls-key the relay speaks wss")
                          ->check(CLI::ExistingFile);
  auto* tls_key_option = app.add_option("--tls-key", tls_key, "PEM private key of --tls-cert")
                             ->check(CLI::ExistingFile);
  // Each needs the other, so a certificate or key on its own fails the parse. That is why testing
  // the certificate alone is enough further down.
  cert_option->needs(tls_key_option);
  tls_key_option->needs(cert_option);
  app.add_option("--seed", options.seed, "Seed of the synthetic markets")->capture_default_str();
  app.add_option("--rate", options.messages_per_second,
                 "L2 messages per second of the live market, per connection (0: none after the "
                 "opening snapshot)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--ping-interval-ms", ping_ms,
                 "Period of the {\"type\":\"Ping\"} text frames in milliseconds (0: none)")
      ->check(CLI::Range(std::uint64_t{0}, kDayMs))
      ->capture_default_str();
  app.add_option("--luld-interval-ms", luld_ms,
                 "Period of the LULD band updates in milliseconds (0: only on subscribe)")
      ->check(CLI::Range(std::uint64_t{0}, kDayMs))
      ->capture_default_str();
  auto* scenario_option =
      app.add_option("--scenario", scenario_file,
                     "JSON-lines script of what to do on each connection (see "
                     "tools/relay/SCENARIOS.md); unscripted connections get the live market")
          ->check(CLI::ExistingFile);
  auto* firehose_option = app.add_option(
      "--firehose", firehose,
      "Benchmark mode: after the subscribe, send every L2 connection a snapshot and then COUNT "
      "depth messages as fast as it reads them (0: until it leaves), many frames per write, and "
      "log the messages per second; the connection then stays open and quiet");
  app.add_option("--firehose-batch-bytes", options.firehose_batch_bytes,
                 "Bytes of frames gathered into one write during a firehose")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-message-bytes", options.max_client_message_bytes,
                 "Client messages larger than this are read, dropped and logged")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  auto* quic_cert_option =
      app.add_option("--quic-cert", quic_cert,
                     "PEM certificate chain; with --quic-key the relay also serves QUIC")
          ->check(CLI::ExistingFile);
  auto* quic_key_option = app.add_option("--quic-key", quic_key, "PEM private key of --quic-cert")
                              ->check(CLI::ExistingFile);
  quic_cert_option->needs(quic_key_option);
  quic_key_option->needs(quic_cert_option);
  app.add_option("--quic-port", options.quic_port,
                 "UDP port of the QUIC endpoint on --address; 0 picks a free port")
      ->capture_default_str();
  app.add_option("--quic-delivery", quic_delivery,
                 "How QUIC connections carry L2 messages: each on a stream of its own, or each as "
                 "a datagram (messages too large for one still go on a stream)")
      ->check(CLI::IsMember({"stream", "datagram"}))
      ->capture_default_str();
  depthpane::relay::ReplayRequest replay;
  // CLI11 applies an exclusion in both directions, so naming it here also rejects --scenario or
  // --firehose given together with --replay, in whatever order they appear.
  auto* replay_option =
      app.add_option("--replay", replay.file,
                     "Serve this recording (depthpane --record FILE) to every subscriber instead "
                     "of the synthetic market: its L2 messages on the L2 endpoints (WebSocket and "
                     "QUIC), its LULD messages on the LULD endpoint, byte for byte")
          ->check(CLI::ExistingFile)
          ->excludes(scenario_option)
          ->excludes(firehose_option);
  app.add_option("--speed", replay.speed,
                 "Replay pace: the recorded pace times X, or max (as fast as the client reads)")
      ->needs(replay_option)
      ->capture_default_str();
  app.add_flag("--summary", replay.summary,
               "Print the recording's symbol, duration, message counts per kind, largest "
               "sequence gap and peak rate per second, and exit")
      ->needs(replay_option);
  std::string make_recording;
  auto* make_option =
      app.add_option("--make-recording", make_recording,
                     "Write a recording of the synthetic market to FILE (at --rate messages a "
                     "second, with a "
                     "LULD band every 5 s) for --minutes, without serving anything, and exit")
          ->excludes(replay_option);
  double minutes = 1.0;
  app.add_option("--minutes", minutes, "Length of --make-recording in minutes")
      ->needs(make_option)
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  std::string recorded_symbol = "ABAT";
  app.add_option("--symbol", recorded_symbol, "Symbol of --make-recording")
      ->needs(make_option)
      ->capture_default_str();
  // Returns from main on a bad command line and on --help alike. Logging is not installed yet, so
  // CLI11 prints these messages itself.
  CLI11_PARSE(app, argc, argv);

  if (auto installed =
          depthpane::log::install_logging(depthpane::log::Destination::standard_output);
      !installed) {
    // No logger can be relied on at this point, hence plain stderr.
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  auto log = depthpane::log::relay();

  // Handled before any serving option is applied: apart from the seed and the rate, those have no
  // effect on a recording.
  if (make_option->count() > 0) {
    // Minutes are held as a floating-point duration, so fractions survive: 1.5 becomes 90 s, or
    // 90,000,000,000 ns. The cast drops whatever is below a nanosecond.
    const depthpane::relay::SyntheticRecordingOptions recording{
        .symbol = recorded_symbol,
        .seed = options.seed,
        .messages_per_second = options.messages_per_second,
        .length = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double, std::ratio<60>>(minutes))};
    auto made = depthpane::relay::write_synthetic_recording(make_recording, recording);
    if (!made) {
      log->error("{}", made.error());
      return 1;
    }
    log->info("wrote {}: {} L2 and {} LULD messages", make_recording, made->l2_messages,
              made->luld_messages);
    return 0;
  }

  if (key_option->count() > 0 || !api_key.empty())
    options.api_key = api_key;
  if (!tls_cert.empty()) {
    options.tls_cert_file = tls_cert;
    options.tls_key_file = tls_key;
  }
  if (!quic_cert.empty()) {
    options.quic_cert_file = quic_cert;
    options.quic_key_file = quic_key;
  }
  // The parser has let through only the two exact words, so anything other than "datagram" is
  // "stream".
  options.quic_delivery = quic_delivery == "datagram" ? depthpane::relay::Delivery::datagram
                                                      : depthpane::relay::Delivery::stream;
  // Presence decides, not the value: 0 is a valid count meaning no limit, so testing for a nonzero
  // number would lose it.
  if (firehose_option->count() > 0)
    options.firehose_count = firehose;
  options.ping_interval = std::chrono::milliseconds(ping_ms);
  options.luld_interval = std::chrono::milliseconds(luld_ms);
  if (scenario_option->count() > 0) {
    auto scenario = depthpane::relay::Scenario::load(scenario_file);
    if (!scenario) {
      log->error("{}", scenario.error());
      return 2;
    }
    options.scenario = std::move(*scenario);
  }

  std::optional<std::string> replayed_symbol;
  if (replay_option->count() > 0) {
    // Yields either an exit status, which ends the program before a server exists, or the symbol
    // to serve. It is handed the options, so it has to run before they are moved into the server.
    auto prepared = depthpane::relay::prepare_replay(replay, options);
    if (const auto* exit = std::get_if<depthpane::relay::ReplayExit>(&prepared))
      return exit->status;
    replayed_symbol = std::get<depthpane::relay::ReplayReady>(prepared).symbol;
  }

  // Declared before the server, the watch and the signal set, so that it is destroyed after them.
  boost::asio::io_context io;
  depthpane::relay::RelayServer server(io.get_executor(), std::move(options));
  if (auto port = server.start(); !port) {
    log->error("{}", port.error());
    return 1;
  }
  // Filled only for a replay, and only once the server has started. Being declared after the
  // server, it is destroyed first.
  std::optional<depthpane::relay::ReplaySymbolWatch> symbol_watch;
  if (replayed_symbol)
    symbol_watch.emplace(server, *replayed_symbol);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler runs inside io.run() as an ordinary callback, not in signal context, so logging
  // and stopping the server are allowed there. The wait is armed once, so one signal triggers one
  // stop.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, not that a signal came.
    if (ec)
      return;
    log->info("stopping");
    server.stop();
  });
  // Blocks until no work is left. The pending signal wait counts as work, so an idle relay without
  // clients keeps running.
  io.run();
  return 0;
}
