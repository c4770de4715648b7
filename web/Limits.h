// Every bound that the gateway's HTTP side keeps, in one place: no client
// can hold the loop, its memory or its connections for the others.
#ifndef QUILLON_WEB_LIMITS_H
#define QUILLON_WEB_LIMITS_H

#include <chrono>
#include <cstddef>

namespace qw {

// A whole request (its head and its body) must arrive within this time of
// the connection's opening or of its last answer: a client that sends a
// header line now and then cannot keep a request open for longer. The same
// deadline ends a kept-alive connection that sends nothing.
constexpr auto RequestDeadline = std::chrono::seconds(5);
// The request line and all header lines together; the answers need a few
// hundred bytes, and a browser sends well under 8 KB.
constexpr std::size_t MaxHeadBytes = 8 * 1024;
// The most header lines one request may have; a browser sends some twenty.
constexpr std::size_t MaxHeaderFields = 64;
// The largest body: the commands' JSON needs under 200 bytes. It holds for
// chunked bodies too, which are refused as soon as they pass it.
constexpr std::size_t MaxBodyBytes = 4096;
// Requests on one kept-alive connection before the gateway closes it.
constexpr unsigned MaxRequestsPerConnection = 100;
// Connections that are not event streams (the page, the API, /metrics and
// connections that have not asked yet), as a whole and from one address:
// idle connections cost the loop nothing, but each holds a descriptor.
constexpr std::size_t MaxOtherConnections = 1024;
constexpr std::size_t MaxConnectionsPerAddress = 256;
// Event streams from one address: enough for a building of browsers behind
// one address, and a tenth of the most viewers, so that one address cannot
// take every stream.
constexpr std::size_t MaxStreamsPerAddress = 1000;
// After a refusal the gateway reads at most this much more (and at most for
// the linger time) so that its answer is not lost to a reset, then closes.
constexpr std::size_t LingerBytes = 64 * 1024;
constexpr auto LingerTime = std::chrono::seconds(2);

// An event stream's kernel send buffer is kept small so that what waits for
// a viewer is the gateway's to count.
constexpr int StreamSendBufferBytes = 16 * 1024;
// A viewer is dropped at once when its unsent events (the gateway's queue
// and the kernel's send queue together) pass this, or when a write to it has
// waited for the stall time: the burst of a sweep of a few thousand points
// fits, and texts are shared, so a viewer's queue costs little more than a
// pointer an event. A viewer that reads nothing is let go once its own
// receive buffer, the small send buffer and the stall time are used up.
constexpr std::size_t ViewerBacklogBytes = 512 * 1024;
constexpr auto ViewerStallTime = std::chrono::seconds(10);
// A sweep or capture is read from its server only as fast as the viewers
// take its events: its reading waits while a viewer's queue holds more than
// the high-water mark, until that queue is back under the low one. A viewer
// that stops reading holds it for the stall time at most, and is then let
// go; one that reads slowly gets every event, well short of the cap.
constexpr std::size_t ViewerHighWaterBytes = 128 * 1024;
constexpr std::size_t ViewerLowWaterBytes = 32 * 1024;
// The requester of a sweep or capture may fall this far behind before the
// command waits for it, and hold the command for at most the stall time;
// then it is let go and the command goes on for the viewers.
constexpr std::size_t RequesterBacklogBytes = 256 * 1024;
constexpr auto RequesterStallTime = std::chrono::seconds(5);
// The event streams' writes go out from writer loops of their own, each a
// thread, beside the main loop. A write to a viewer costs some 10 to 15 µs,
// most of it the kernel's, so that one loop reaching 10,000 viewers took a
// whole 100 ms interval. A writer loop starts once the viewers fill those
// already running, this many to each, up to one a processor and at most
// MaxViewerLoops: a gateway without viewers runs the main loop's thread alone.
constexpr std::size_t ViewersPerWriterLoop = 1500;
constexpr std::size_t MaxViewerLoops = 8;
// An event stream that sees no event in this time gets a comment line, so
// that proxies and browsers keep it open.
constexpr auto KeepAliveEvery = std::chrono::seconds(15);
// At a stop, the streams' clean ends may take this long to leave.
constexpr auto StopFlushTime = std::chrono::seconds(1);

}  // namespace qw

#endif
