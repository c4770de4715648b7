// Console output. Every message is flushed as it is written, so that a pipe
// or a log shows the progress marks and the prompt as they happen.
// It lives with the handlers, the lowest layer that writes to it; the
// server and start-up above them write to it too.
#ifndef QUILLON_COMMANDS_CONSOLE_H
#define QUILLON_COMMANDS_CONSOLE_H

#if defined(__GNUC__)
#define QUILLON_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define QUILLON_PRINTF_LIKE(f, a)
#endif

void ConsolePrint(const char* format, ...) QUILLON_PRINTF_LIKE(1, 2);
// Writes the text and a line break, like the C library's puts.
void ConsolePutLine(const char* text);
// One "|" with no line break, once per handled step.
void ProgressMark();

#endif
