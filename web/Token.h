// The token that control requests carry when the gateway asks for one.
#ifndef QUILLON_WEB_TOKEN_H
#define QUILLON_WEB_TOKEN_H

#include <string>

namespace qw {

constexpr std::size_t ShortestToken = 16;
constexpr const char* TokenHeader = "X-Quillon-Token";

// The token is the file's first line without its line end and surrounding
// blanks. False with a message (which never shows the token) when the file
// cannot be read or its token is too short.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

// Compares in a time that depends on the lengths only, never on where the
// texts first differ.
bool SameToken(const std::string& given, const std::string& expected);

}  // namespace qw

#endif
