// The files of the page (HTML, scripts, styles, the chart library and its
// licence), built into the program so that the gateway serves everything the
// page needs itself.
#ifndef QUILLON_WEB_PAGE_ASSETS_H
#define QUILLON_WEB_PAGE_ASSETS_H

#include <string_view>

namespace qw {

struct Asset {
    std::string_view path;         // "/index.html", "/app.js", ...
    std::string_view contentType;  // "text/html; charset=utf-8"
    std::string_view body;
};

// The asset served at `path`, or nullptr. "/" is "/index.html". The path is
// matched exactly: no query, no decoding, no folders other than the page's.
const Asset* FindAsset(std::string_view path);

}  // namespace qw

#endif
