/*
 * Finds an embedded page file by exact path, scanning the table from its start.
 */
#include "shell/asset_catalog.hpp"

#include <algorithm>

namespace depthpane::shell {

const EmbeddedFile* find_asset(std::string_view path) {
  auto found = std::ranges::find(kPageAssets, path, &EmbeddedFile::path);
  return found == kPageAssets.end() ? nullptr : &*found;
}

}  // namespace depthpane::shell
