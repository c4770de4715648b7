// Windows Sockets implementation of the socket layer.
#include "net/SocketLayer.h"

#include <chrono>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

struct ListenAddress {
    addrinfo* Entries;
};

namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

SocketHandle Handle(SOCKET socket) {
    return socket == INVALID_SOCKET ? InvalidSocket : static_cast<SocketHandle>(socket);
}

// Closes a socket that failed a step; that step's error stays the one
// SocketLastError reports.
SocketHandle CloseKeepingError(SOCKET socket) {
    int saved = WSAGetLastError();
    closesocket(socket);
    WSASetLastError(saved);
    return InvalidSocket;
}

bool SetBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

// Connects without blocking and waits for the outcome until `deadline`, so
// that an address that drops every packet costs the caller's time-out, not
// the system's retransmissions; WSAGetLastError says why it failed.
bool ConnectBefore(SOCKET socket, const addrinfo& entry, std::chrono::steady_clock::time_point deadline) {
    if (!SetBlocking(socket, false)) return false;
    if (connect(socket, entry.ai_addr, static_cast<int>(entry.ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // select, not WSAPoll: Windows reports a failed connect in the
        // exception set, where older WSAPoll never reports it at all.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        long leftMs = left.count() > 0 ? static_cast<long>(left.count()) : 0;
        timeval limit{leftMs / 1000, (leftMs % 1000) * 1000};
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(socket, &writable);
        FD_SET(socket, &failed);
        int ready = select(0, nullptr, &writable, &failed, &limit);
        if (ready == SOCKET_ERROR) return false;
        if (ready == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return false;
        }
        int error = 0;
        int length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return false;
        if (error != 0) {
            WSASetLastError(error);
            return false;
        }
    }
    return SetBlocking(socket, true);
}

}  // namespace

int SocketLayerStart() {
    WSADATA details;
    return WSAStartup(MAKEWORD(2, 2), &details);
}

// WSACleanup closes every socket the process still holds, which is what the
// server relies on at the end of each cycle.
void SocketLayerStop() { WSACleanup(); }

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
    return Handle(socket(first->ai_family, first->ai_socktype, first->ai_protocol));
}

// No socket option is set on the listener: on Winsock SO_REUSEADDR would let
// a second program take port 23 while this one listens, and a new cycle's
// bind succeeds without it.
int SocketAllowAddressReuse(SocketHandle) { return 0; }

int SocketBind(SocketHandle listener, const ListenAddress* list) {
    const addrinfo* first = list->Entries;
    return bind(Native(listener), first->ai_addr, static_cast<int>(first->ai_addrlen)) == 0 ? 0 : SocketError;
}

int SocketListen(SocketHandle listener) {
    return listen(Native(listener), SOMAXCONN) == 0 ? 0 : SocketError;
}

SocketHandle SocketAccept(SocketHandle listener) {
    return Handle(accept(Native(listener), nullptr, nullptr));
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
        WSASetLastError(result);
        return InvalidSocket;
    }
    SOCKET connected = INVALID_SOCKET;
    for (addrinfo* entry = entries; entry != nullptr; entry = entry->ai_next) {
        connected = socket(entry->ai_family, entry->ai_socktype, entry->ai_protocol);
        if (connected == INVALID_SOCKET) continue;
        if (ConnectBefore(connected, *entry, deadline)) break;
        CloseKeepingError(connected);
        connected = INVALID_SOCKET;
    }
    freeaddrinfo(entries);
    if (connected == INVALID_SOCKET) return InvalidSocket;
    BOOL on = TRUE;
    if (setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return CloseKeepingError(connected);
    return Handle(connected);
}

int SocketReceive(SocketHandle socket, char* buffer, int capacity) {
    int n = recv(Native(socket), buffer, capacity, 0);
    return n == SOCKET_ERROR ? SocketError : n;
}

int SocketSend(SocketHandle socket, const char* data, int length) {
    int n = send(Native(socket), data, length, 0);
    return n == SOCKET_ERROR ? SocketError : n;
}

int SocketWaitReadable(SocketHandle socket, int timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // The first argument is ignored by Winsock.
    int result = select(0, &readable, nullptr, nullptr, &limit);
    return result == SOCKET_ERROR ? SocketError : (result > 0 ? 1 : 0);
}

void SocketClose(SocketHandle socket) {
    if (socket == InvalidSocket) return;
    closesocket(Native(socket));
}

int SocketLastError() { return WSAGetLastError(); }
