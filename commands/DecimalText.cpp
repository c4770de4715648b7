#include "commands/DecimalText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

char* WriteText(char* at, char* end, const char* text) {
    if (at == nullptr) return nullptr;
    std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(end - at)) return nullptr;
    std::memcpy(at, text, length);
    return at + length;
}

char* WriteInteger(char* at, char* end, int32_t value) {
    if (at == nullptr) return nullptr;
    std::to_chars_result written = std::to_chars(at, end, value);
    return written.ec == std::errc() ? written.ptr : nullptr;
}

namespace {

// The C library's own text, for what std::to_chars may spell otherwise.
char* WriteFixedByPrintf(char* at, char* end, double value, int decimals) {
    char text[64];
    int length = std::snprintf(text, sizeof text, "%.*f", decimals, value);
    if (length < 0 || length >= static_cast<int>(sizeof text)) return nullptr;
    return WriteText(at, end, text);
}

}  // namespace

char* WriteFixed(char* at, char* end, double value, int decimals) {
    if (at == nullptr) return nullptr;
    // Finite values get the same digits from both: each writes the exact
    // binary value rounded to nearest, ties to even. NaN is not spelled
    // alike (the Windows C library drops the sign of a negative NaN), and
    // infinities are rare enough to leave to printf as well.
    if (!std::isfinite(value)) return WriteFixedByPrintf(at, end, value, decimals);
    std::to_chars_result written = std::to_chars(at, end, value, std::chars_format::fixed, decimals);
    return written.ec == std::errc() ? written.ptr : nullptr;
}
