#include "commands/DecimalText.h"

#include <charconv>
#include <cmath>
#include <cstring>

// A byte at a time: the texts of a reply are a few characters each.
char* WriteText(char* at, char* end, const char* text) {
    if (at == nullptr) return nullptr;
    for (; *text != '\0'; ++text, ++at) {
        if (at == end) return nullptr;
        *at = *text;
    }
    return at;
}

char* WriteInteger(char* at, char* end, int32_t value) {
    if (at == nullptr) return nullptr;
    std::to_chars_result written = std::to_chars(at, end, value);
    return written.ec == std::errc() ? written.ptr : nullptr;
}

namespace {

// C libraries differ here: glibc writes the sign of a NaN, mingw-w64's
// printf drops it. Written from the sign bit, the text is glibc's on every
// platform, a NaN that a tuner library made from 0/0 (sign bit set) included.
char* WriteNotFinite(char* at, char* end, double value) {
    if (std::signbit(value)) at = WriteText(at, end, "-");
    return WriteText(at, end, std::isnan(value) ? "nan" : "inf");
}

#if defined(__SIZEOF_INT128__)

constexpr int MostQuickDecimals = 19;
constexpr uint64_t PowersOfTen[MostQuickDecimals + 1] = {
    1u,
    10u,
    100u,
    1000u,
    10000u,
    100000u,
    1000000u,
    10000000u,
    100000000u,
    1000000000u,
    10000000000u,
    100000000000u,
    1000000000000u,
    10000000000000u,
    100000000000000u,
    1000000000000000u,
    10000000000000000u,
    100000000000000000u,
    1000000000000000000u,
    10000000000000000000u,
};

// |value| x 10^decimals rounded to nearest, ties to even, computed exactly
// from the binary value (mantissa x 2^exponent) in 128-bit integers; false
// when the result would not fit in 64 bits.
bool ScaledMagnitude(double value, int decimals, uint64_t& scaled) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    int exponentBits = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent = exponentBits == 0 ? -1074 : exponentBits - 1075;
    if (exponentBits != 0) mantissa |= uint64_t{1} << 52;
    using Wide = unsigned __int128;
    Wide product = static_cast<Wide>(mantissa) * PowersOfTen[decimals];  // below 2^117
    Wide rounded;
    if (exponent >= 0) {
        if (exponent > 11) return false;
        rounded = product << exponent;
    } else if (-exponent >= 128) {
        rounded = 0;  // below half a unit of the last decimal
    } else {
        int shift = -exponent;
        rounded = product >> shift;
        Wide rest = product - (rounded << shift);
        Wide half = static_cast<Wide>(1) << (shift - 1);
        if (rest > half || (rest == half && (rounded & 1) != 0)) ++rounded;
    }
    if (rounded >> 64 != 0) return false;
    scaled = static_cast<uint64_t>(rounded);
    return true;
}

// The last `count` decimal digits of `value`, leading zeros included.
char* WriteDigits(char* at, uint64_t value, int count) {
    for (int place = count - 1; place >= 0; --place) {
        at[place] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + count;
}

// The quick path: exact integer arithmetic for the magnitudes that replies
// carry, spelled as printf does (a "-" for every negative value, -0.0
// included; at least one digit before the point). False, with nothing
// written, where the value needs the general path; otherwise `at` moves past
// the text, or becomes nullptr when the text does not fit.
bool WriteFixedQuickly(char*& at, char* end, double value, int decimals) {
    uint64_t scaled;
    if (decimals > MostQuickDecimals || !ScaledMagnitude(value, decimals, scaled)) return false;
    uint64_t whole = scaled / PowersOfTen[decimals];
    uint64_t fraction = scaled % PowersOfTen[decimals];
    int wholeDigits = 1;
    for (uint64_t rest = whole; rest >= 10; rest /= 10) ++wholeDigits;
    bool negative = std::signbit(value);
    std::ptrdiff_t length = (negative ? 1 : 0) + wholeDigits + (decimals > 0 ? 1 + decimals : 0);
    if (length > end - at) {
        at = nullptr;
        return true;
    }
    if (negative) *at++ = '-';
    at = WriteDigits(at, whole, wholeDigits);
    if (decimals > 0) {
        *at++ = '.';
        at = WriteDigits(at, fraction, decimals);
    }
    return true;
}

#else

bool WriteFixedQuickly(char*&, char*, double, int) { return false; }

#endif

}  // namespace

char* WriteFixed(char* at, char* end, double value, int decimals) {
    if (at == nullptr) return nullptr;
    // Finite values get the same digits on every path: each writes the
    // exact binary value rounded to nearest, ties to even.
    if (!std::isfinite(value)) return WriteNotFinite(at, end, value);
    if (WriteFixedQuickly(at, end, value, decimals)) return at;
    std::to_chars_result written = std::to_chars(at, end, value, std::chars_format::fixed, decimals);
    return written.ec == std::errc() ? written.ptr : nullptr;
}
