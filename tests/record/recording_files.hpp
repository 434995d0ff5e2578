/*
 * Builds recordings byte by byte for tests and reads them back whole into memory. On the way out,
 * records are laid end to end, compressed into one zstd frame and put behind a block header, and a
 * file is a file header followed by such blocks. The layers are separate functions, so a test can
 * join pieces that do not agree with each other. On the way in, a reader over memory or over a
 * file is drained by the same loop, which keeps what came before any damage.
 */
#pragma once

#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/format.hpp"
#include "record/reader.hpp"

namespace depthpane::testing {

// A scratch folder of the test's own, removed with everything in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/depthpane-record-test.XXXXXX";
    // mkdtemp writes the name it picked over the X's, so the pattern has to be a writable array,
    // and path_ is taken from it only after the call succeeded.
    if (::mkdtemp(pattern) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  // Two copies would both remove the same folder. Deleting the copies leaves the class without
  // moves as well.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// ---- a recording read whole, for small files ----

struct Record {
  record::Source source = record::Source::l2;
  std::uint64_t receive_ns = 0;
  std::string bytes;
};

struct Recording {
  record::FileHeader header;
  std::vector<Record> records;
  std::optional<std::string> ended_early;  // the damage's text
};

inline Result<Recording> read_through(Result<record::RecordingReader> reader) {
  if (!reader)
    return Error{reader.error()};
  Recording recording;
  recording.header = reader->header();
  while (const auto record = reader->next())
    recording.records.push_back({record->source, record->receive_ns, std::string(record->bytes)});
  // Damage is asked for once next() has run dry. It is not an error of this function: the records
  // before it are returned together with its text.
  if (reader->damage())
    recording.ended_early = reader->damage()->text();
  return recording;
}

inline Result<Recording> read_recording(const std::string& file) {
  return read_through(record::RecordingReader::over(
      record::memory_source(std::as_bytes(std::span(file.data(), file.size())))));
}

inline Result<Recording> read_recording_file(const std::filesystem::path& path) {
  return read_through(record::RecordingReader::open(path));
}

// ---- recording files made by hand, odd ones included ----

inline std::string file_header(const std::string& symbol, std::int64_t start_utc_ns = 0) {
  auto header = record::encode_file_header({.symbol = symbol, .start_utc_ns = start_utc_ns});
  if (!header)
    throw std::runtime_error(header.error());
  return *header;
}

// Records one after the other, as a block holds them before compression.
inline std::string raw_records(const std::vector<Record>& records) {
  std::string out;
  for (const auto& record : records) {
    record::append_record_header(out, record.source, record.receive_ns,
                                 static_cast<std::uint32_t>(record.bytes.size()));
    out += record.bytes;
  }
  return out;
}

struct FrameOptions {
  bool checksum = true;
  bool content_size = true;
};

// One zstd frame of `raw`.
inline std::string zstd_frame(const std::string& raw, FrameOptions options = {}) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, options.checksum ? 1 : 0);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, options.content_size ? 1 : 0);
  // ZSTD_compressBound is the largest size the frame can take, so one call is enough; the string
  // is cut to the real size afterwards.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
  // Freed before the result is looked at, so that the throw below does not leak the context.
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size))
    throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

// A block as its header declares it, around any payload.
inline std::string block(const std::string& payload, std::uint32_t raw_size,
                         std::uint32_t record_count) {
  // Only the payload size is measured here. The raw size and the record count go into the header
  // as given, true or not.
  return record::encode_block_header(static_cast<std::uint32_t>(payload.size()), raw_size,
                                     record_count) +
         payload;
}

// A well-formed block of these records.
inline std::string block_of(const std::vector<Record>& records) {
  const std::string raw = raw_records(records);
  return block(zstd_frame(raw), static_cast<std::uint32_t>(raw.size()),
               static_cast<std::uint32_t>(records.size()));
}

}  // namespace depthpane::testing
