/*
 * Writes to standard output and flushes after each call, so that text without a newline, such as
 * the progress mark, shows at once.
 */
#include "commands/Console.h"

#include <cstdarg>
#include <cstdio>

void ConsolePrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void ConsolePutLine(const char* text) {
    std::puts(text);
    std::fflush(stdout);
}

void ProgressMark() { ConsolePrint("|"); }
