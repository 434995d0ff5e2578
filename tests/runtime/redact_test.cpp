/*
 * Runs redact_api_key over a table of URLs and compares the complete result, so changes outside
 * the key values are caught too.
 */
#include "runtime/redact.hpp"

#include <gtest/gtest.h>

namespace depthpane {
namespace {

TEST(RedactApiKey, HidesEveryKeyValueAndKeepsTheRest) {
  // A name counts when ? or & stands directly before it, so my_api_key is left alone. The value
  // ends at & or #, even when empty, and keys after a # are hidden as well.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://h:1/api/ws/l2", "ws://h:1/api/ws/l2"},
      {"ws://h:1/l2?api_key=s3cr3t", "ws://h:1/l2?api_key=[REDACTED]"},
      {"ws://h:1/l2?a=1&api_key=s3cr3t", "ws://h:1/l2?a=1&api_key=[REDACTED]"},
      {"ws://h:1/l2?api_key=s3cr3t&b=2", "ws://h:1/l2?api_key=[REDACTED]&b=2"},
      {"ws://h:1/l2?api_key=a&api_key=b", "ws://h:1/l2?api_key=[REDACTED]&api_key=[REDACTED]"},
      {"ws://h:1/l2?api_key=", "ws://h:1/l2?api_key=[REDACTED]"},
      {"ws://h:1/l2?my_api_key=x", "ws://h:1/l2?my_api_key=x"},
      {"ws://h:1/l2?api_key=k#frag", "ws://h:1/l2?api_key=[REDACTED]#frag"},
      {"ws://h:1/l2?x=1?api_key=k&y", "ws://h:1/l2?x=1?api_key=[REDACTED]&y"},
      {"ws://h:1/l2?a=1#x&api_key=KEY", "ws://h:1/l2?a=1#x&api_key=[REDACTED]"},
      {"ws://h:1/l2#x?api_key=KEY", "ws://h:1/l2#x?api_key=[REDACTED]"},
  };
  for (auto [url, expected] : cases)
    EXPECT_EQ(redact_api_key(url), expected) << url;
}

}  // namespace
}  // namespace depthpane
