#include "web/page/Assets.h"

#include "web/page/EmbeddedFiles.h"

#include <vector>

namespace qw {
namespace {

std::vector<Asset> MakeAssets() {
    std::vector<Asset> assets;
    for (std::size_t i = 0; i < page::kEmbeddedFileCount; ++i) {
        const EmbeddedFile& file = page::kEmbeddedFiles[i];
        assets.push_back({file.path, file.contentType,
                          {reinterpret_cast<const char*>(file.bytes), file.size}});
    }
    return assets;
}

}  // namespace

const Asset* FindAsset(std::string_view path) {
    // Built on first use; a function-local static is safe from any thread.
    static const std::vector<Asset> assets = MakeAssets();
    if (path == "/") path = "/index.html";
    for (const Asset& asset : assets) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace qw
