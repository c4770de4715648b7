// POSIX implementation of the socket layer.
#include "net/SocketLayer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

struct ListenAddress {
    addrinfo* Entries;
};

namespace {

// POSIX has no WSACleanup that releases what is still open, so the layer
// remembers its sockets and SocketLayerStop closes them. Tools may use the
// layer from several threads, hence the lock.
std::mutex OpenSocketsLock;
std::set<int> OpenSockets;

SocketHandle Remember(int fd) {
    if (fd < 0) return InvalidSocket;
    std::lock_guard<std::mutex> hold(OpenSocketsLock);
    OpenSockets.insert(fd);
    return fd;
}

void Forget(int fd) {
    std::lock_guard<std::mutex> hold(OpenSocketsLock);
    OpenSockets.erase(fd);
}

#if defined(MSG_NOSIGNAL)
constexpr int SendFlags = MSG_NOSIGNAL;
#else
constexpr int SendFlags = 0;
#endif

bool SetOption(int fd, int level, int option) {
    int on = 1;
    return setsockopt(fd, level, option, &on, sizeof on) == 0;
}

bool SuppressSigpipe(int fd) {
#if defined(SO_NOSIGPIPE)
    return SetOption(fd, SOL_SOCKET, SO_NOSIGPIPE);
#else
    (void)fd;
    return true;
#endif
}

// Closes a socket that failed a step; that step's error stays the one
// SocketLastError reports.
SocketHandle CloseKeepingError(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
    return InvalidSocket;
}

bool SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Connects without blocking and waits for the outcome until `deadline`, so
// that an address that drops every packet costs the caller's time-out, not
// the kernel's minutes of retransmissions; errno says why it failed.
bool ConnectBefore(int fd, const addrinfo& entry, std::chrono::steady_clock::time_point deadline) {
    if (!SetBlocking(fd, false)) return false;
    if (connect(fd, entry.ai_addr, entry.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            pollfd wait{fd, POLLOUT, 0};
            int ready = left.count() > 0 ? poll(&wait, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return false;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return SetBlocking(fd, true);
}

}  // namespace

int SocketLayerStart() { return 0; }

void SocketLayerStop() {
    std::lock_guard<std::mutex> hold(OpenSocketsLock);
    for (int fd : OpenSockets) close(fd);
    OpenSockets.clear();
}

int ResolveListenAddress(const char* port, ListenAddress** list) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* entries = nullptr;
    int result = getaddrinfo(nullptr, port, &hints, &entries);
    if (result != 0) return result;
    *list = new ListenAddress{entries};
    return 0;
}

void ReleaseListenAddress(ListenAddress* list) {
    if (list == nullptr) return;
    freeaddrinfo(list->Entries);
    delete list;
}

SocketHandle SocketCreate(const ListenAddress* list) {
    const addrinfo* first = list->Entries;
    return Remember(socket(first->ai_family, first->ai_socktype, first->ai_protocol));
}

// Each cycle binds port 23 anew while the previous connection may still be
// in TIME_WAIT; without address reuse that bind would fail and end the
// server after an ordinary disconnect. On POSIX this option does not let a
// second listener take a port that is in use.
int SocketAllowAddressReuse(SocketHandle listener) {
    return SetOption(static_cast<int>(listener), SOL_SOCKET, SO_REUSEADDR) ? 0 : SocketError;
}

int SocketBind(SocketHandle listener, const ListenAddress* list) {
    const addrinfo* first = list->Entries;
    return bind(static_cast<int>(listener), first->ai_addr, first->ai_addrlen) == 0 ? 0 : SocketError;
}

int SocketListen(SocketHandle listener) {
    return listen(static_cast<int>(listener), SOMAXCONN) == 0 ? 0 : SocketError;
}

SocketHandle SocketAccept(SocketHandle listener) {
    int fd = accept(static_cast<int>(listener), nullptr, nullptr);
    if (fd >= 0 && !SuppressSigpipe(fd)) return CloseKeepingError(fd);
    return Remember(fd);
}

SocketHandle SocketConnect(const char* host, const char* port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* entries = nullptr;
    int result = getaddrinfo(host, port, &hints, &entries);
    if (result != 0) {
        errno = result == EAI_SYSTEM ? errno : EHOSTUNREACH;
        return InvalidSocket;
    }
    int fd = -1;
    for (addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
        fd = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (fd < 0) continue;
        if (ConnectBefore(fd, *entry, deadline)) break;
        CloseKeepingError(fd);
        fd = -1;
    }
    freeaddrinfo(entries);
    if (fd < 0) return InvalidSocket;
    if (!SuppressSigpipe(fd) || !SetOption(fd, IPPROTO_TCP, TCP_NODELAY)) return CloseKeepingError(fd);
    return Remember(fd);
}

int SocketReceive(SocketHandle socket, char* buffer, int capacity) {
    ssize_t n;
    do {
        n = recv(static_cast<int>(socket), buffer, static_cast<size_t>(capacity), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SocketError : static_cast<int>(n);
}

int SocketSend(SocketHandle socket, const char* data, int length) {
    ssize_t n;
    do {
        n = send(static_cast<int>(socket), data, static_cast<size_t>(length), SendFlags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SocketError : static_cast<int>(n);
}

int SocketWaitReadable(SocketHandle socket, int timeoutMs) {
    pollfd entry{static_cast<int>(socket), POLLIN, 0};
    int result;
    do {
        result = poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? SocketError : (result > 0 ? 1 : 0);
}

void SocketClose(SocketHandle socket) {
    if (socket == InvalidSocket) return;
    Forget(static_cast<int>(socket));
    close(static_cast<int>(socket));
}

int SocketLastError() { return errno; }
