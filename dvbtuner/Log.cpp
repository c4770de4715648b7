#include "dvbtuner/Log.h"

#include <cstdarg>
#include <cstdio>

namespace dvb {

void Say(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // One write per line, so that lines of two threads never mix.
    std::fprintf(stderr, "StreamReader (DVB): %s\n", text);
    std::fflush(stderr);
}

}  // namespace dvb
