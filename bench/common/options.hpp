#pragma once

// The benchmarks' command lines: "--name VALUE" pairs, read where they are
// used.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace depthpane::bench {

// The text after `name` on the command line, or `fallback` without one.
inline std::string text_option(int argc, char** argv, const char* name, std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return argv[i + 1];
  return fallback;
}

// The number after `name` on the command line, or `fallback` without one.
inline std::uint64_t numeric_option(int argc, char** argv, const char* name,
                                    std::uint64_t fallback) {
  const std::string text = text_option(argc, argv, name, "");
  return text.empty() ? fallback : std::strtoull(text.c_str(), nullptr, 10);
}

}  // namespace depthpane::bench
