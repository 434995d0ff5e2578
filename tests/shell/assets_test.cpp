// The embedded page files: exactly the files ui/files.txt lists, each decoding
// to the file's bytes with the listed type, and nothing else served.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_catalog.hpp"
#include "shell/brotli_text.hpp"

namespace depthpane::shell {
namespace {

// The folder comes in as a build macro, so the tests read the page sources from disk at run time
// and hold them against what was compiled in.
const std::filesystem::path kUiDir = DEPTHPANE_UI_DIR;

// Binary mode keeps every byte, so sizes and contents can be compared exactly. A file that can't
// be opened gives an empty string rather than an error, which is why callers check for a minimum
// count or a non-empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ListedFile {
  std::string name;
  std::string mime_type;
};

// ui/files.txt: "path mime" a line; "#" starts a comment line.
std::vector<ListedFile> listed_files() {
  std::vector<ListedFile> files;
  std::istringstream lines(read_file(kUiDir / "files.txt"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#'))
      continue;
    std::istringstream fields(line);
    ListedFile file;
    // Fields split at whitespace, so a listed name can't contain a space. A line without a type
    // leaves `mime_type` empty.
    fields >> file.name >> file.mime_type;
    files.push_back(file);
  }
  return files;
}

TEST(PageAssets, EachListedFileDecodesToTheSourceFile) {
  const auto files = listed_files();
  // An unreadable list would give no files, and the loop below would then pass without checking
  // anything.
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const EmbeddedFile* asset = find_asset("/" + file.name);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->mime_type, file.mime_type);
    auto source = read_file(kUiDir / file.name);
    ASSERT_FALSE(source.empty());
    EXPECT_LT(asset->bytes.size(), source.size()) << "stored compressed";
    auto decoded = brotli_decompress(asset->bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, source);
  }
  // The loop proves that listed files are embedded. Equal counts add the other direction: no asset
  // exists beyond the list, provided the list has no duplicates.
  EXPECT_EQ(kPageAssets.size(), files.size());
}

// A file of ui/ left out of the list would be missing from the window only.
TEST(PageAssets, EveryFileOfThePageFolderIsListed) {
  // The list lies in the folder it describes but isn't served, so it is allowed here by hand.
  std::set<std::string> listed{"files.txt"};
  for (const auto& file : listed_files())
    listed.insert(file.name);
  // The iterator doesn't descend: a subfolder shows up as one entry and fails under its own name.
  for (const auto& entry : std::filesystem::directory_iterator(kUiDir))
    EXPECT_TRUE(listed.contains(entry.path().filename().string())) << entry.path();
}

TEST(PageAssets, OnlyExactPathsAreFound) {
  for (const char* path : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/../index.html",
                           "/ui/index.html", "/main.js?x=1", "/favicon.ico", "/files.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(find_asset(path), nullptr);
  }
}

TEST(Brotli, BrokenInputIsAnErrorNotACrash) {
  const auto& good = find_asset("/main.js")->bytes;
  // Half of a real stream starts out valid, so the error comes from the missing end and not from a
  // bad header.
  std::vector<unsigned char> truncated(good.begin(), good.begin() + good.size() / 2);
  std::vector<unsigned char> trailing(good.begin(), good.end());
  // One byte more than a complete stream is enough to be refused. Empty input, checked last,
  // counts as truncated.
  trailing.push_back(0);
  std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x12};

  EXPECT_EQ(brotli_decompress(truncated).error(), "Brotli: truncated data");
  EXPECT_EQ(brotli_decompress(trailing).error(), "Brotli: data after the end of the stream");
  EXPECT_FALSE(brotli_decompress(garbage));
  EXPECT_EQ(brotli_decompress({}).error(), "Brotli: truncated data");
}

}  // namespace
}  // namespace depthpane::shell
