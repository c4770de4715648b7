// The table that cmake/EmbedFiles.cmake generates: one row per embedded file.
#ifndef QUILLON_WEB_PAGE_EMBEDDEDFILES_H
#define QUILLON_WEB_PAGE_EMBEDDEDFILES_H

#include <cstddef>

namespace qw {

struct EmbeddedFile {
    const char* path;         // "/index.html"
    const char* contentType;
    const unsigned char* bytes;
    std::size_t size;
};

namespace page {
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace page

}  // namespace qw

#endif
