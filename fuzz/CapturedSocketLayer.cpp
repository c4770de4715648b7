/*
 * Stands in for the network with two globals: QueueReceives fills a queue that SocketReceive
 * empties one entry per call, and SocketSend appends to a buffer that TakeSentBytes hands over.
 * Neither is locked, so calls must not overlap across threads.
 */
#include "fuzz/CapturedSocketLayer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

std::deque<std::string> PendingReceives;
std::string SentBytes;

// Only the one client exists: the listening side is never used.
constexpr int NotSupported = EOPNOTSUPP;

}  // namespace

void QueueReceives(const std::vector<std::string>& receives) {
    // Replaces whatever an earlier run left unread.
    PendingReceives.assign(receives.begin(), receives.end());
}

std::string TakeSentBytes() {
    std::string sent;
    // The swap also leaves the buffer empty for the next run.
    sent.swap(SentBytes);
    return sent;
}

int SocketLayerStart() { return 0; }
void SocketLayerStop() {}
int ResolveListenAddress(const char*, ListenAddress**) { return NotSupported; }
void ReleaseListenAddress(ListenAddress*) {}
SocketHandle SocketCreate(const ListenAddress*) { return InvalidSocket; }
int SocketAllowAddressReuse(SocketHandle) { return SocketError; }
int SocketBind(SocketHandle, const ListenAddress*) { return SocketError; }
int SocketListen(SocketHandle) { return SocketError; }
SocketHandle SocketAccept(SocketHandle) { return InvalidSocket; }
SocketHandle SocketConnect(const char*, const char*, int) { return InvalidSocket; }

int SocketReceive(SocketHandle socket, char* buffer, int capacity) {
    if (socket != CapturedClient) return SocketError;
    // Zero means an orderly close, so an empty queued string would end the connection early too.
    if (PendingReceives.empty()) return 0;
    std::string next = PendingReceives.front();
    PendingReceives.pop_front();
    // Entries are never split: with a capacity of 512, 512 bytes pass and 513 abort.
    if (static_cast<int>(next.size()) > capacity) {
        std::fprintf(stderr, "a queued receive of %zu bytes exceeds the loop's %d\n", next.size(), capacity);
        std::abort();
    }
    std::memcpy(buffer, next.data(), next.size());
    return static_cast<int>(next.size());
}

int SocketSend(SocketHandle socket, const char* data, int length) {
    // A negative length would become a huge size in the append below.
    if (socket != CapturedClient || length < 0) {
        std::fprintf(stderr, "send on socket %ld with length %d\n", static_cast<long>(socket), length);
        std::abort();
    }
    SentBytes.append(data, static_cast<std::size_t>(length));
    return length;
}

// Ready even when the queue is empty, because a close counts as readable.
int SocketWaitReadable(SocketHandle, int) { return 1; }
void SocketClose(SocketHandle) {}
int SocketLastError() { return NotSupported; }
