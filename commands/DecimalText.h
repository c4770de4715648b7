// Numbers as reply text, without the printf machinery: the same bytes as
// the C library's "%d" and "%.Nf", at a fraction of the cost.
//
// Each writer puts its text at `at`, never past `end`, and returns the
// position after it, or nullptr when the text does not fit. A nullptr `at`
// passes through, so that a line is written as one chain of calls and
// checked once at its end.
#ifndef QUILLON_COMMANDS_DECIMALTEXT_H
#define QUILLON_COMMANDS_DECIMALTEXT_H

#include <cstdint>

// The text itself, without its terminating zero.
char* WriteText(char* at, char* end, const char* text);

// As "%d" (and "%i") writes it.
char* WriteInteger(char* at, char* end, int32_t value);

// As "%.Nf" writes it, N = `decimals` (0 or more): every digit before the
// point, the exact value rounded to nearest with ties to even, a "-" for
// every negative value including -0.0 and what rounds to zero. NaN and
// infinity as glibc writes them, from the sign bit alone and the same on
// every platform: "nan", "-nan", "inf", "-inf".
char* WriteFixed(char* at, char* end, double value, int decimals);

#endif
