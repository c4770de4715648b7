// A socket layer for the fuzzer: one client whose receives are given in
// advance and whose sends are kept, so that the connection loop runs
// unchanged without a network.
#ifndef QUILLON_FUZZ_CAPTUREDSOCKETLAYER_H
#define QUILLON_FUZZ_CAPTUREDSOCKETLAYER_H

#include <string>
#include <vector>

#include "net/SocketLayer.h"

constexpr SocketHandle CapturedClient = 7;

// The client's next receives, each of 1 to 512 bytes; once they are used up
// the client closes in order.
void QueueReceives(const std::vector<std::string>& receives);
// Every byte sent to the client since the last call, in order.
std::string TakeSentBytes();

#endif
