// A small well-formedness check for the SVG files the client writes: every
// tag closed in order, one root element, attribute quotes balanced.
#ifndef QUILLON_CLIENT_TESTS_SVGCHECK_H
#define QUILLON_CLIENT_TESTS_SVGCHECK_H

#include <algorithm>
#include <string>
#include <vector>

namespace svgcheck {

// "" when well-formed, otherwise what is wrong.
inline std::string Problem(const std::string& svg) {
    // The names of the open tags, innermost last. In "<svg><g></svg>" the last one is "g" when
    // "/svg" arrives, so the mismatch is found there.
    std::vector<std::string> open;
    int roots = 0;
    std::size_t at = 0;
    while ((at = svg.find('<', at)) != std::string::npos) {
        std::size_t end = svg.find('>', at);
        if (end == std::string::npos) return "a tag without its '>'";
        std::string tag = svg.substr(at + 1, end - at - 1);
        at = end + 1;
        if (std::count(tag.begin(), tag.end(), '"') % 2 != 0) return "unbalanced quotes in <" + tag + ">";
        if (tag.empty()) return "an empty tag";
        // The prolog, "<?xml ...?>", has no closing tag and is no root, so it goes neither on the
        // stack nor into the count.
        if (tag[0] == '?') continue;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
            open.pop_back();
            continue;
        }
        // The name ends at the first space or slash, so "g/" and "g x=..." both give "g".
        std::string name = tag.substr(0, tag.find_first_of(" /"));
        // A tag met while nothing is open is a root. This has to be asked before the push below,
        // and it counts a tag that closes itself too.
        if (open.empty()) ++roots;
        if (tag.back() != '/') open.push_back(name);
    }
    if (!open.empty()) return "<" + open.back() + "> is never closed";
    if (roots != 1 || svg.find("<svg ") == std::string::npos) return "not one <svg> root";
    return "";
}

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search moves on by one character, not by the length of `part`, so overlapping finds
    // count: "aa" is in "aaa" twice.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace svgcheck

#endif
