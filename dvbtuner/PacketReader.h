// The transport stream of one adapter: a demux filter on every PID with its
// output to the dvr device, read by a thread of its own that hands each
// 188-byte packet to the callback.
#ifndef QUILLON_DVBTUNER_PACKETREADER_H
#define QUILLON_DVBTUNER_PACKETREADER_H

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "dvbtuner/Machine.h"
#include "tuner/StreamReader.h"

namespace dvb {

constexpr int PacketSize = 188;
constexpr unsigned char SyncByte = 0x47;

// Finds the whole packets in buffered stream bytes: drops the bytes before
// the next sync byte, delivers each packet that begins with one, and keeps
// what is left (a packet not yet complete) at the front of the buffer.
void DeliverPackets(std::vector<unsigned char>& pending, PacketCallbackFn callback);

class PacketReader : public PacketStream {
public:
    PacketReader() = default;
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;
    ~PacketReader() override { Stop(); }

    bool Start(int adapter, int demux, PacketCallbackFn callback, std::string& problem) override;
    // Ends the thread and closes both devices; no callback runs after it.
    // (A thread that met the end of the stream has closed them already.)
    void Stop() override;

private:
    void Read(PacketCallbackFn callback);
    void CloseAll();

    int demuxFd_ = -1;
    int dvrFd_ = -1;
    int wake_[2] = {-1, -1};  // written once to end the thread
    std::string dvrPath_;
    std::thread thread_;
};

}  // namespace dvb

#endif
