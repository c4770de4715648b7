#include "server/ConnectionLoop.h"

#include "commands/CommandTable.h"
#include "server/PacketFilter.h"

ConnectionEnd ServeConnection(SocketHandle client, MeterState& state) {
    // The connection's own buffers, reused for every command it sends.
    char receiveBuffer[CommandBufferSize];
    CommandText command;
    ReplyBuffer reply = {};
    CommandContext context{command, state, client, reply};
    for (;;) {
        int received = SocketReceive(client, receiveBuffer, CommandBufferSize);
        if (received == 0) return ConnectionEnd::OrderlyClose;
        if (received < 0) return ConnectionEnd::ReceiveFailure;
        RegisterPacketFilter(state);
        BuildCommandText(command, receiveBuffer, received);
        DispatchCommand(context);
        // Sent even when empty: a zero-byte send still fails on a broken
        // connection, which is how a failed reply is noticed.
        if (SendReply(client, reply) == SocketError) return ConnectionEnd::SendFailure;
    }
}
