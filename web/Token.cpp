/*
 * Loads the gateway's control token from the first line of a file, refusing a short one, and
 * compares a given token with the expected one.
 */
#include "web/Token.h"

#include <fstream>

namespace qw {

namespace {

// '\r' counts as blank because getline on a binary stream removes only the '\n', which leaves it
// on lines that end in "\r\n".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) {
        error = "cannot read a token from the token file " + path;
        return false;
    }
    std::size_t first = 0, end = line.size();
    while (first < end && IsBlank(line[first])) ++first;
    while (end > first && IsBlank(line[end - 1])) --end;
    token = line.substr(first, end - first);
    if (token.size() < ShortestToken) {
        error = "the token in " + path + " is too short: use at least " + std::to_string(ShortestToken) +
                " characters on its first line";
        return false;
    }
    return true;
}

bool SameToken(const std::string& given, const std::string& expected) {
    std::size_t length = given.size() > expected.size() ? given.size() : expected.size();
    // Unequal lengths set a bit that the loop's |= can't clear. Without it "a" and "a\0" would
    // match, since the shorter text is read as padded with zeros.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ b);
    }
    return difference == 0;
}

}  // namespace qw
