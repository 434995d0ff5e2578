// The embedded page files: exactly the three files of ui/, each decoding to
// the file's bytes, and nothing else served.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/asset_catalog.hpp"
#include "shell/brotli_text.hpp"

namespace depthpane::shell {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PageAssets, EachFileDecodesToTheSourceFile) {
  struct Case {
    const char* path;
    const char* mime_type;
    const char* source;
  };
  for (const auto& c : {Case{"/index.html", "text/html", "index.html"},
                        Case{"/main.js", "text/javascript", "main.js"},
                        Case{"/styles.css", "text/css", "styles.css"}}) {
    SCOPED_TRACE(c.path);
    const EmbeddedFile* asset = find_asset(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime_type, c.mime_type);
    auto source = read_file(std::string(DEPTHPANE_UI_DIR) + "/" + c.source);
    ASSERT_FALSE(source.empty());
    EXPECT_LT(asset->bytes.size(), source.size()) << "stored compressed";
    auto decoded = brotli_decompress(asset->bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, source);
  }
  EXPECT_EQ(kPageAssets.size(), 3u);
}

TEST(PageAssets, OnlyExactPathsAreFound) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/../index.html",
                           "/ui/index.html", "/main.js?x=1", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_asset(path), nullptr);
  }
}

TEST(Brotli, BrokenInputIsAnErrorNotACrash) {
  const auto& good = find_asset("/main.js")->bytes;
  std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<unsigned char> trailing(good.begin(), good.end());
  trailing.push_back(0);
  std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};

  EXPECT_EQ(brotli_decompress(truncated).error(), "Brotli: truncated data");
  EXPECT_EQ(brotli_decompress(trailing).error(), "Brotli: data after the end of the stream");
  EXPECT_FALSE(brotli_decompress(garbage));
  EXPECT_EQ(brotli_decompress({}).error(), "Brotli: truncated data");
}

}  // namespace
}  // namespace depthpane::shell
