// The page's files as the gateway serves them: byte for byte what is in the
// source folder, with the content type a browser needs, and nothing else.
#include "web/page/Assets.h"
#include "web/page/EmbeddedFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qw::fixture {
// A second table with the same row type and the same two names as `qw::page`; its own namespace
// keeps the two apart when both are linked into the test.
extern const qw::EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace qw::fixture

namespace {

// Binary mode prevents newline translation, and the stream buffer iterators keep whitespace, so
// the result is the exact bytes. A file that can't be opened fails the test but doesn't stop it:
// the caller gets an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The length comes from `size`, so zero bytes don't end the view. It owns nothing and points into
// the table's array.
std::string_view Bytes(const qw::EmbeddedFile& file) {
    return {reinterpret_cast<const char*>(file.bytes), file.size};
}

TEST(Assets, EveryEmbeddedFileIsTheSourceFileWithItsType) {
    // Without this, an empty table would skip the loop and pass.
    ASSERT_GT(qw::page::kEmbeddedFileCount, 0u);
    for (std::size_t i = 0; i < qw::page::kEmbeddedFileCount; ++i) {
        const qw::EmbeddedFile& file = qw::page::kEmbeddedFiles[i];
        const qw::Asset* asset = qw::FindAsset(file.path);
        ASSERT_NE(asset, nullptr) << file.path;
        // The embedded path brings its own leading slash, so it is appended to the folder as it
        // is.
        EXPECT_EQ(asset->body, ReadFile(std::string(QUILLON_WEB_PAGE_DIR) + file.path)) << file.path;
        EXPECT_EQ(asset->path, file.path);
    }
}

TEST(Assets, ContentTypesFollowTheFileKind) {
    const struct {
        const char* path;
        const char* contentType;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/icon.svg", "image/svg+xml"},
        {"/vendor/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
        {"/vendor/uPlot.min.css", "text/css; charset=utf-8"},
        {"/vendor/uPlot-LICENSE.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const qw::Asset* asset = qw::FindAsset(c.path);
        ASSERT_NE(asset, nullptr) << c.path;
        EXPECT_EQ(asset->contentType, c.contentType) << c.path;
    }
}

TEST(Assets, RootIsTheIndexPage) {
    const qw::Asset* root = qw::FindAsset("/");
    ASSERT_NE(root, nullptr);
    // Compares addresses: both lookups must return the same element of the one static list.
    EXPECT_EQ(root, qw::FindAsset("/index.html"));
    EXPECT_NE(root->body.find("<!doctype html>"), std::string_view::npos);
}

TEST(Assets, OnlyTheListedPathsAreServed) {
    // Near misses of real paths, and files that are in the source folder but not in the table.
    // "/%69ndex.html" would become "/index.html" if the lookup decoded it.
    const char* refused[] = {
        "", "index.html", "/index.html?x=1", "/INDEX.HTML", "/index.html/", "//index.html",
        "/./index.html", "/../CMakeLists.txt", "/CMakeLists.txt", "/Assets.h", "/Assets.cpp",
        "/tests/AssetsTest.cpp", "/package.json", "/package-lock.json", "/vendor/", "/vendor/README.md", "/%69ndex.html",
    };
    for (const char* path : refused) EXPECT_EQ(qw::FindAsset(path), nullptr) << path;
    // A path with a zero byte in it is not cut short at the zero.
    EXPECT_EQ(qw::FindAsset(std::string_view("/index.html\0.js", 15)), nullptr);
}

TEST(EmbedFiles, KeepsEveryByteValueAndEmptyFiles) {
    ASSERT_EQ(qw::fixture::kEmbeddedFileCount, 2u);
    const qw::EmbeddedFile& all = qw::fixture::kEmbeddedFiles[0];
    EXPECT_STREQ(all.path, "/all-bytes.bin");
    EXPECT_STREQ(all.contentType, "application/octet-stream");
    // Fatal on a mismatch, because the loop below reads the first 256 bytes by index.
    ASSERT_EQ(all.size, 513u);
    EXPECT_EQ(Bytes(all), ReadFile(std::string(QUILLON_WEB_PAGE_DIR) + "/tests/fixtures/all-bytes.bin"));
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int value = 0; value < 256; ++value) EXPECT_EQ(all.bytes[value], value);

    const qw::EmbeddedFile& empty = qw::fixture::kEmbeddedFiles[1];
    EXPECT_STREQ(empty.path, "/empty.txt");
    EXPECT_STREQ(empty.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(empty.size, 0u);
}

}  // namespace
