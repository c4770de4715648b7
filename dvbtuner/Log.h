// The library's messages: one line each on standard error, the library's
// own channel (standard output is the program's console).
#ifndef QUILLON_DVBTUNER_LOG_H
#define QUILLON_DVBTUNER_LOG_H

namespace dvb {

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dvb

#endif
