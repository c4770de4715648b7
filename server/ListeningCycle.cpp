#include "server/ListeningCycle.h"

#include "commands/Console.h"
#include "net/SocketLayer.h"
#include "server/ConnectionLoop.h"
#include "server/PacketFilter.h"

namespace {

constexpr int ExitSocketFailure = 1;
const char* const ListenPort = "23";

// Sets up one listening socket. On failure prints the message, cleans up in
// the order the socket layer needs, and returns InvalidSocket.
SocketHandle OpenListener() {
    int started = SocketLayerStart();
    if (started != 0) {
        ConsolePrint("WSAStartup failed: %d\n", started);
        return InvalidSocket;
    }
    ListenAddress* address = nullptr;
    int resolved = ResolveListenAddress(ListenPort, &address);
    if (resolved != 0) {
        ConsolePrint("getaddrinfo failed: %d\n", resolved);
        SocketLayerStop();
        return InvalidSocket;
    }
    SocketHandle listener = SocketCreate(address);
    if (listener == InvalidSocket) {
        ConsolePrint("Error at socket(): %d\n", SocketLastError());
        ReleaseListenAddress(address);
        SocketLayerStop();
        return InvalidSocket;
    }
    if (SocketAllowAddressReuse(listener) == SocketError) {
        ConsolePrint("setsockopt failed: %d\n", SocketLastError());
        ReleaseListenAddress(address);
        SocketClose(listener);
        SocketLayerStop();
        return InvalidSocket;
    }
    if (SocketBind(listener, address) == SocketError) {
        ConsolePrint("bind failed: %d", SocketLastError());
        ReleaseListenAddress(address);
        SocketClose(listener);
        SocketLayerStop();
        return InvalidSocket;
    }
    ReleaseListenAddress(address);
    if (SocketListen(listener) == SocketError) {
        ConsolePrint("listen failed: %d\n", SocketLastError());
        SocketClose(listener);
        SocketLayerStop();
        return InvalidSocket;
    }
    return listener;
}

}  // namespace

int ServeClients(MeterState& state) {
    for (;;) {
        SocketHandle listener = OpenListener();
        if (listener == InvalidSocket) return ExitSocketFailure;
        // A client that connects while another is served waits in the
        // backlog and is cut off when the listener closes below.
        SocketHandle client = SocketAccept(listener);
        if (client == InvalidSocket) {
            ConsolePrint("accept failed: %d\n", SocketLastError());
            SocketClose(listener);
            SocketLayerStop();
            return ExitSocketFailure;
        }
        switch (ServeConnection(client, state)) {
            case ConnectionEnd::OrderlyClose:
                ConsolePrint("\nConnection closed\n");
                RemovePacketFilter(state);
                SocketClose(listener);
                // The client socket, which the peer has closed, is not closed
                // here: this shutdown of the socket layer releases it.
                SocketLayerStop();
                break;
            case ConnectionEnd::ReceiveFailure:
                ConsolePrint("recv failed: %d\n", SocketLastError());
                SocketClose(client);
                SocketClose(listener);
                SocketLayerStop();
                break;
            case ConnectionEnd::SendFailure:
                ConsolePrint("\nsend failed: %d\n", SocketLastError());
                SocketClose(client);
                SocketLayerStop();  // releases the listener too
                return ExitSocketFailure;
        }
    }
}
