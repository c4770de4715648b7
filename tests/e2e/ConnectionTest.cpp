// The listening cycle and the connection loop: what counts as a command,
// how connections end, and the failures of the socket layer.
#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Harness.h"

using namespace e2e;

namespace {

// Simple mode with fixed figures, so that every reply is known.
ServerOptions SimpleServer() {
    ServerOptions options;
    options.scenario = "device = 0 Basic\ncaps = 0\ngetsignal = 61 72\npackets.count = 0\n";
    return options;
}

const std::string Reply = "shortInfo;0.0;8000;61;72;0\n";
const std::string Start = Banner() + DeviceLine(0, "Basic") + Prompt +
                          "Simple mode available only. Waiting for client requests.\n";

// Sends a command that matches nothing and checks that it is answered with
// nothing but one progress mark, then that the connection still works.
void ExpectUnmatched(QuillonProcess& server, Client& client, const std::string& command) {
    std::size_t marks = server.Marks();
    client.Send(command);
    ASSERT_TRUE(server.WaitForMarks(marks + 1)) << "for " << ::testing::PrintToString(command);
    EXPECT_TRUE(client.Silent()) << "for " << ::testing::PrintToString(command);
    EXPECT_EQ(server.Marks(), marks + 1);
    client.Send("GetData\n");
    EXPECT_EQ(client.ReceiveUntil("\n"), Reply);
    ASSERT_TRUE(server.WaitForMarks(marks + 2));
}

}  // namespace

TEST(Connection, CommandsThatMatchNothingGetOneMarkAndNoBytes) {
    QuillonProcess server(SimpleServer());
    Client client = Client::Connect(server);
    ASSERT_TRUE(client.Connected());
    for (const std::string& command :
         {std::string("GetData"), std::string("GetData\r\n"), std::string("getdata\n"), std::string("GetData\nX"),
          std::string("GetData\nGetData\n"), std::string(" GetData\n"), std::string("\0GetData\n", 9),
          std::string("Hello\n"), std::string("Scan2\n")}) {
        ExpectUnmatched(server, client, command);
    }
}

TEST(Connection, BytesAfterAZeroByteAreIgnored) {
    QuillonProcess server(SimpleServer());
    Client client = Client::Connect(server);
    client.Send(std::string("GetData\n\0junk after zero", 24));
    EXPECT_EQ(client.ReceiveUntil("\n"), Reply);
}

TEST(Connection, ACommandInTwoReceivesIsTwoCommands) {
    QuillonProcess server(SimpleServer());
    Client client = Client::Connect(server);
    client.Send("Get");
    ASSERT_TRUE(server.WaitForMarks(1));
    client.Send("Data\n");
    ASSERT_TRUE(server.WaitForMarks(2));
    EXPECT_TRUE(client.Silent());
}

TEST(Connection, FullReceiveWithoutZeroIsStillACommand) {
    ServerOptions options = SimpleServer();
    options.scenario += "rfscan.level = 100 -60\n";
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    // 512 bytes and no zero among them, beginning with a one-point sweep.
    std::string command = "RFScan2;000100;000100;0001;8;" + std::string(512 - 29, 'x');
    client.Send(command);
    EXPECT_EQ(client.ReceiveUntil("RFScan2Done"), "RFScan2Result;0.1;48.80\nRFScan2Done");
}

TEST(Connection, IQScan2RangeIsACaptureNotTheRangeCommand) {
    ServerOptions options = SimpleServer();
    QuillonProcess server(options);
    Client client = Client::Connect(server);
    client.Send("IQScan2Range\n");
    ASSERT_TRUE(server.WaitForMarks(1));
    EXPECT_TRUE(client.Silent());
    EXPECT_EQ(server.CallsNamed("IQScan2Range"), std::vector<std::string>{});
    EXPECT_EQ(server.CallsNamed("IQScan2"), std::vector<std::string>{});  // "2R" is no number: 0 is refused
}

TEST(Connection, OrderlyCloseThenTheNextClientIsServed) {
    QuillonProcess server(SimpleServer());
    {
        Client first = Client::Connect(server);
        first.Send("GetData\n");
        EXPECT_EQ(first.ReceiveUntil("\n"), Reply);
    }
    ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n"));
    Client second = Client::Connect(server);
    second.Send("GetData\n");
    EXPECT_EQ(second.ReceiveUntil("\n"), Reply);
    second.Close();
    ASSERT_TRUE(server.WaitForConsole("|\nConnection closed\n|\nConnection closed\n"));
    EXPECT_EQ(server.Console(), Start + "|\nConnection closed\n|\nConnection closed\n");
}

TEST(Connection, ClientThatSendsNothingStillEndsTheCycle) {
    QuillonProcess server(SimpleServer());
    Client::Connect(server).Close();
    ASSERT_TRUE(server.WaitForConsole("\nConnection closed\n"));
    Client next = Client::Connect(server);
    next.Send("GetData\n");
    EXPECT_EQ(next.ReceiveUntil("\n"), Reply);
}

TEST(Connection, SecondClientWaitsUnservedAndIsCutOffWithTheFirst) {
    QuillonProcess server(SimpleServer());
    Client first = Client::Connect(server);
    first.Send("GetData\n");
    ASSERT_EQ(first.ReceiveUntil("\n"), Reply);
    Client second = Client::ConnectToBacklog(server);
    ASSERT_TRUE(second.Connected());  // accepted by the backlog, not by the server
    second.Send("GetData\n");
    EXPECT_TRUE(second.Silent(Millis(300)));
    first.Close();
    EXPECT_TRUE(second.ClosedByPeer());
    EXPECT_EQ(second.Receive(1, Millis(0)), "");
    Client third = Client::Connect(server);
    third.Send("GetData\n");
    EXPECT_EQ(third.ReceiveUntil("\n"), Reply);
}

TEST(Connection, ResetGivesRecvFailedAndTheNextCycle) {
    QuillonProcess server(SimpleServer());
    Client first = Client::Connect(server);
    first.Send("GetData\n");
    ASSERT_EQ(first.ReceiveUntil("\n"), Reply);
    first.Reset();
    std::string failure = "recv failed: " + std::to_string(TargetPlatform().connectionReset) + "\n";
    ASSERT_TRUE(server.WaitForConsole(failure));
    Client next = Client::Connect(server);
    next.Send("GetData\n");
    EXPECT_EQ(next.ReceiveUntil("\n"), Reply);
    ASSERT_TRUE(server.WaitForMarks(2));
    EXPECT_EQ(server.Console(), Start + "|" + failure + "|");
}

TEST(Connection, PortAlreadyTakenEndsWithBindFailed) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    // Under Wine the tests share one network namespace, where an earlier
    // test's connection may still be in TIME_WAIT on port 23.
    int on = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(23);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    QuillonProcess server(SimpleServer());
    EXPECT_EQ(server.WaitExit(), TargetPlatform().ExitStatus(1));
    EXPECT_EQ(server.Console(), Start + "bind failed: " + std::to_string(TargetPlatform().addressInUse));
    close(holder);
}

// Winsock's listener sets no option; the POSIX one needs address reuse to
// bind again after a connection.
TEST(Connection, RefusedAddressReuseEndsWithSetsockoptFailed) {
    if (TargetIsWindows()) GTEST_SKIP() << "the Windows listener sets no socket option";
    ServerOptions options = SimpleServer();
    options.preload = QUILLON_REFUSED_ADDRESS_REUSE;
    QuillonProcess server(options);
    EXPECT_EQ(server.WaitExit(), 1);
    EXPECT_EQ(server.Console(), Start + "setsockopt failed: " + std::to_string(ENOPROTOOPT) + "\n");
}

// A failed send of the reply ends the program with status 1: shown at a
// known point of a sweep, the server held at its console while the client
// resets, by Scans/ResetWhileStreaming (FaultTest.cpp).
