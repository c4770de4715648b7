// The socket operations the server and its tools need, without any platform
// header. SocketLayerPosix.cpp and SocketLayerWinsock.cpp implement them; the
// build picks one. Results follow the Windows Sockets conventions: a failed
// call returns InvalidSocket or SocketError, and SocketLastError() gives the
// platform's error number for it (errno or WSAGetLastError).
#ifndef QUILLON_NET_SOCKETLAYER_H
#define QUILLON_NET_SOCKETLAYER_H

#include <cstddef>
#include <cstdint>

using SocketHandle = std::intptr_t;
constexpr SocketHandle InvalidSocket = -1;
constexpr int SocketError = -1;

// An opaque resolved address list; only its first entry is ever used.
struct ListenAddress;

// Starts the socket layer for the process: 0, or the error code.
int SocketLayerStart();
// Shuts the socket layer down; every socket still open is released with it.
void SocketLayerStop();

// Resolves the IPv4 wildcard address with TCP port `port`: 0, or the error code.
int ResolveListenAddress(const char* port, ListenAddress** list);
void ReleaseListenAddress(ListenAddress* list);

SocketHandle SocketCreate(const ListenAddress* list);
// Lets a new listener bind the port while an earlier connection on it is
// still closing, where the platform needs that: 0, or SocketError.
int SocketAllowAddressReuse(SocketHandle listener);
int SocketBind(SocketHandle listener, const ListenAddress* list);
// Listens with the largest backlog the platform allows.
int SocketListen(SocketHandle listener);
SocketHandle SocketAccept(SocketHandle listener);
// Connects to host:port over TCP (for clients and tools), each command sent
// at once (no delay for coalescing), waiting at most timeoutMs in all for
// the addresses the name resolves to (a silent address fails with the
// platform's "timed out" error, not after the kernel's own minutes). A
// socket whose options cannot be set fails as a failed connect does, with
// the option's error.
SocketHandle SocketConnect(const char* host, const char* port, int timeoutMs);

// > 0 bytes received, 0 orderly close, SocketError on failure.
int SocketReceive(SocketHandle socket, char* buffer, int capacity);
// Bytes sent or SocketError; a broken connection is a failure, never a signal.
int SocketSend(SocketHandle socket, const char* data, int length);
// Waits up to timeoutMs for data or a close: 1 ready, 0 timed out, SocketError.
int SocketWaitReadable(SocketHandle socket, int timeoutMs);
void SocketClose(SocketHandle socket);

int SocketLastError();

#endif
