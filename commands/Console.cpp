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

// One character needs none of vprintf's work; the flush still writes it
// before the step goes on, so that a console that stops being read stops
// the program at the mark of that step (the tests hold the console to stop
// a scan at a known point).
void ProgressMark() {
    std::putchar('|');
    std::fflush(stdout);
}
