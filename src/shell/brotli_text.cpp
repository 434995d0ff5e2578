/*
 * Decodes a Brotli stream that is wholly in memory into a string that grows as needed. Each round
 * adds room at the end, lets the decoder fill it and trims what stayed unused, until the decoder
 * reports the end or a failure.
 */
#include "shell/brotli_text.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace depthpane::shell {

Result<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder)
    return Error{"Brotli: out of memory"};

  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  for (;;) {
    // For 2000 compressed bytes a round adds 8000; below 1024 the 4096 minimum applies.
    const std::size_t chunk = std::max<std::size_t>(4096, compressed.size() * 4);
    const std::size_t old_size = out.size();
    out.resize(old_size + chunk);
    // Taken anew each round, since the resize may have moved the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + old_size);
    std::size_t available_out = chunk;
    auto status = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                &available_out, &next_out, nullptr);
    out.resize(old_size + chunk - available_out);
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0)
          return Error{"Brotli: data after the end of the stream"};
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The decoder was given the whole input at the start, so wanting more means the stream is
      // cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return Error{"Brotli: truncated data"};
      case BROTLI_DECODER_RESULT_ERROR:
        return Error{std::string("Brotli: ") +
                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))};
    }
  }
}

}  // namespace depthpane::shell
