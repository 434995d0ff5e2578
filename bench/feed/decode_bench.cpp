// Decoding cost of relay messages: decode_l2_message beside msgpack-cxx's
// generic path (unpack into msgpack::object, then look the fields up), in
// time and heap allocations per message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <msgpack.hpp>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "feed/decode.hpp"

namespace {

// Measures two ways of turning packed relay messages into typed ones and counts what each costs in
// calls to operator new. The replaced operators bump one shared counter, and the benchmarks read
// it before and after their loops. Packed inputs come from the message builders; one template
// times decode_l2_message, the other unpacks an object tree, reads its sequence number and
// converts it. Before timing, the input must decode, and the generic path must also give an equal
// result, or the run is skipped with an error.
std::atomic<std::uint64_t> allocations{0};

// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be taken for a failure. Relaxed order is enough: the counter guards no other data.
void* counted_allocation(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

}  // namespace

// Every heap allocation in this program goes through these.
void* operator new(std::size_t size) {
  return counted_allocation(size);
}
void* operator new[](std::size_t size) {
  return counted_allocation(size);
}
// The nothrow forms count for themselves and hand back malloc's null on failure; going through
// counted_allocation would throw out of a noexcept function.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // C's aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
  // 100 bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  // Counted once, inside the single-object form.
  return operator new(size, alignment);
}
// Each replaced new takes its block from malloc or aligned_alloc, and free accepts both, so the
// delete forms can ignore size and alignment.
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using depthpane::feed::DepthMessage;
using depthpane::feed::SnapshotEntry;
using depthpane::feed::SnapshotMessage;
using Packer = msgpack::packer<msgpack::sbuffer>;

// A msgpack string is a length header followed by exactly that many bytes, so the two calls must
// stay together and agree on the size.
void pack_text(Packer& p, std::string_view text) {
  p.pack_str(static_cast<std::uint32_t>(text.size()));
  p.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

std::vector<std::byte> to_bytes(const msgpack::sbuffer& buffer) {
  const auto* data = reinterpret_cast<const std::byte*>(buffer.data());
  return std::vector<std::byte>(data, data + buffer.size());
}

// A depth row as the relay sends it: seq and type first, short texts.
std::vector<std::byte> depth_message() {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  // The count goes out before the pairs and must match them: adding or dropping a field below
  // means changing the 9, or the message is malformed.
  p.pack_map(9);
  pack_text(p, "seq");
  p.pack_uint64(1234567);
  pack_text(p, "type");
  pack_text(p, "depth");
  pack_text(p, "symbol");
  pack_text(p, "AAPL");
  pack_text(p, "position");
  p.pack_int32(3);
  pack_text(p, "operation");
  p.pack_int32(1);
  pack_text(p, "side");
  pack_text(p, "bid");
  pack_text(p, "price");
  p.pack_double(187.25);
  pack_text(p, "size");
  p.pack_int64(300);
  pack_text(p, "exchange");
  pack_text(p, "NSDQ");
  return to_bytes(buffer);
}

void pack_entries(Packer& p, std::string_view side, double first_price, double step) {
  p.pack_array(10);
  for (int i = 0; i < 10; ++i) {
    p.pack_map(5);
    pack_text(p, "position");
    p.pack_int32(i);
    pack_text(p, "side");
    pack_text(p, side);
    pack_text(p, "price");
    // The extra 0.01 shifts the whole side: bids starting from 187.25 with step -0.01 run from
    // about 187.26 down to 187.17, asks from 187.26 run from about 187.27 up to 187.36, so the two
    // sides do not cross.
    p.pack_double(first_price + step * i + 0.01);
    pack_text(p, "size");
    p.pack_int64(100 * (i + 1));
    pack_text(p, "exchange");
    pack_text(p, "NSDQ");
  }
}

// 10 bids and 10 asks, map-shaped entries.
std::vector<std::byte> snapshot_message() {
  msgpack::sbuffer buffer;
  Packer p(buffer);
  p.pack_map(5);
  pack_text(p, "seq");
  p.pack_uint64(1234567);
  pack_text(p, "type");
  pack_text(p, "snapshot");
  pack_text(p, "symbol");
  pack_text(p, "AAPL");
  pack_text(p, "bids");
  pack_entries(p, "bid", 187.25, -0.01);
  pack_text(p, "asks");
  pack_entries(p, "ask", 187.26, 0.01);
  return to_bytes(buffer);
}

// The generic path: a msgpack::object tree, then fields found by key.
const msgpack::object& field(const msgpack::object& map, std::string_view key) {
  // A linear scan, so a field's cost grows with its place in the map: "price" in the depth row is
  // found at the seventh key. The caller must know that the object is a map, since its union is
  // read unchecked. The returned reference points into the tree and lasts only as long as its
  // handle.
  for (const auto& kv : std::span(map.via.map.ptr, map.via.map.size)) {
    if (kv.key.type == msgpack::type::STR &&
        std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key)
      return kv.val;
  }
  throw std::runtime_error("missing field");
}

std::uint64_t generic_seq(const msgpack::object& root, std::string_view expected_type) {
  // The map test comes first because field() relies on it; the converters do not repeat it, so
  // they run after this check.
  if (root.type != msgpack::type::MAP || field(root, "type").as<std::string>() != expected_type)
    throw std::runtime_error("unexpected message");
  return field(root, "seq").as<std::uint64_t>();
}

DepthMessage generic_depth(const msgpack::object& root) {
  // The braces fill members by position, so this order has to follow DepthMessage. Texts are
  // copied out of the tree and outlive it.
  return DepthMessage{
      field(root, "symbol").as<std::string>(),     field(root, "position").as<std::int32_t>(),
      field(root, "operation").as<std::int32_t>(), field(root, "side").as<std::string>(),
      field(root, "price").as<double>(),           field(root, "size").as<std::int64_t>(),
      field(root, "exchange").as<std::string>()};
}

std::vector<SnapshotEntry> generic_entries(const msgpack::object& list) {
  std::vector<SnapshotEntry> entries;
  entries.reserve(list.via.array.size);
  for (const auto& e : std::span(list.via.array.ptr, list.via.array.size)) {
    entries.push_back(
        SnapshotEntry{field(e, "position").as<std::int32_t>(), field(e, "side").as<std::string>(),
                      field(e, "price").as<double>(), field(e, "size").as<std::int64_t>(),
                      field(e, "exchange").as<std::string>()});
  }
  return entries;
}

SnapshotMessage generic_snapshot(const msgpack::object& root) {
  return SnapshotMessage{field(root, "symbol").as<std::string>(),
                         generic_entries(field(root, "bids")),
                         generic_entries(field(root, "asks"))};
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  // With the counter at 500 before the loop, 3500 after it and 1000 iterations, this reports 3 per
  // message.
  state.counters["allocs/msg"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

void decode_l2(benchmark::State& state, const std::vector<std::byte>& input) {
  if (!depthpane::feed::decode_l2_message(input).ok())
    state.SkipWithError("input does not decode");
  // Read after the trial decode, so that its allocations stay out of the count.
  const auto before = allocations.load();
  for (auto _ : state) {
    auto result = depthpane::feed::decode_l2_message(input);
    benchmark::DoNotOptimize(result);
  }
  report_allocations(state, before);
}

template <class Convert>
void decode_generic(benchmark::State& state, const std::vector<std::byte>& input,
                    std::string_view type, Convert convert) {
  const auto* data = reinterpret_cast<const char*>(input.data());
  {
    // Both paths must produce the same message, or the comparison means nothing.
    const auto reference = depthpane::feed::decode_l2_message(input);
    msgpack::object_handle handle = msgpack::unpack(data, input.size());
    // ok() is tested first because the later operands dereference the result. The enclosing block
    // frees both the reference and the tree before the measurement starts.
    if (!reference.ok() || reference->seq != generic_seq(handle.get(), type) ||
        reference->message != depthpane::feed::L2Message(convert(handle.get())))
      state.SkipWithError("the two paths disagree");
  }
  const auto before = allocations.load();
  for (auto _ : state) {
    // Unpacking inside the loop makes every iteration pay for building and freeing its own tree,
    // as a real message would.
    msgpack::object_handle handle = msgpack::unpack(data, input.size());
    const std::uint64_t seq = generic_seq(handle.get(), type);
    auto message = convert(handle.get());
    benchmark::DoNotOptimize(seq);
    benchmark::DoNotOptimize(message);
  }
  report_allocations(state, before);
}

void BM_Depth_DecodeL2Message(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; a
  // static input is packed once and reused.
  static const auto input = depth_message();
  decode_l2(state, input);
}
void BM_Depth_MsgpackCxxGeneric(benchmark::State& state) {
  static const auto input = depth_message();
  decode_generic(state, input, "depth", generic_depth);
}
void BM_Snapshot20_DecodeL2Message(benchmark::State& state) {
  static const auto input = snapshot_message();
  decode_l2(state, input);
}
void BM_Snapshot20_MsgpackCxxGeneric(benchmark::State& state) {
  static const auto input = snapshot_message();
  decode_generic(state, input, "snapshot", generic_snapshot);
}

BENCHMARK(BM_Depth_DecodeL2Message);
BENCHMARK(BM_Depth_MsgpackCxxGeneric);
BENCHMARK(BM_Snapshot20_DecodeL2Message);
BENCHMARK(BM_Snapshot20_MsgpackCxxGeneric);

}  // namespace

BENCHMARK_MAIN();
