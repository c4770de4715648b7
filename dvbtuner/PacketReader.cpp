#include "dvbtuner/PacketReader.h"

#include <fcntl.h>
#include <linux/dvb/dmx.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dvbtuner/Log.h"

namespace dvb {

namespace {

// The pseudo-PID that passes every packet of the stream.
constexpr uint16_t EveryPid = 0x2000;
// The kernel's buffer of the dvr device: about a fifth of a second of a
// 40 Mbit/s multiplex, so that a slow callback loses nothing at once.
constexpr unsigned long DvrBufferBytes = 1024 * 1024;
constexpr std::size_t ReadBytes = PacketSize * 348;
constexpr int ReadRecheckMs = 250;

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

void DeliverPackets(std::vector<unsigned char>& pending, PacketCallbackFn callback) {
    std::size_t at = 0;
    while (true) {
        auto sync = std::find(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.end(), SyncByte);
        at = static_cast<std::size_t>(sync - pending.begin());
        if (pending.size() - at < static_cast<std::size_t>(PacketSize)) break;
        callback(pending.data() + at, 0);
        at += PacketSize;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

bool PacketReader::Start(int adapter, int demux, PacketCallbackFn callback, std::string& problem) {
    Stop();  // a thread that met the end of the stream is joined first
    std::string folder = "/dev/dvb/adapter" + std::to_string(adapter);
    std::string demuxPath = folder + "/demux" + std::to_string(demux);
    dvrPath_ = folder + "/dvr" + std::to_string(demux);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        problem = std::string("pipe2 failed (") + std::strerror(errno) + "), so no packet filter starts";
        CloseAll();
        return false;
    }
    // The dvr device keeps the stream's buffer for this output: its size is
    // set there.
    dvrFd_ = open(dvrPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (dvrFd_ < 0 || ioctl(dvrFd_, DMX_SET_BUFFER_SIZE, DvrBufferBytes) != 0) {
        problem = "cannot use " + dvrPath_ + ": " + std::strerror(errno);
        CloseAll();
        return false;
    }
    demuxFd_ = open(demuxPath.c_str(), O_RDWR | O_CLOEXEC);
    if (demuxFd_ < 0) {
        problem = "cannot open " + demuxPath + ": " + std::strerror(errno);
        CloseAll();
        return false;
    }
    dmx_pes_filter_params filter{};
    filter.pid = EveryPid;
    filter.input = DMX_IN_FRONTEND;
    filter.output = DMX_OUT_TS_TAP;
    filter.pes_type = DMX_PES_OTHER;
    filter.flags = DMX_IMMEDIATE_START;
    if (ioctl(demuxFd_, DMX_SET_PES_FILTER, &filter) != 0) {
        problem = "cannot set a filter on " + demuxPath + ": " + std::strerror(errno);
        CloseAll();
        return false;
    }
    thread_ = std::thread(&PacketReader::Read, this, callback);
    return true;
}

void PacketReader::Read(PacketCallbackFn callback) {
    std::vector<unsigned char> pending;
    std::vector<unsigned char> chunk(ReadBytes);
    while (true) {
        pollfd watched[2] = {{dvrFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Bounded: a device going away does not always wake a poll, a read
        // then tells.
        if (poll(watched, 2, ReadRecheckMs) < 0 && errno != EINTR) {
            Say("%s: poll failed (%s); no more packets are read", dvrPath_.c_str(), std::strerror(errno));
            break;
        }
        if (watched[1].revents != 0) return;
        ssize_t got = read(dvrFd_, chunk.data(), chunk.size());
        if (got > 0) {
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            DeliverPackets(pending, callback);
            continue;
        }
        // A full kernel buffer loses packets, and the stream goes on.
        if (got < 0 && (errno == EAGAIN || errno == EINTR || errno == EOVERFLOW)) continue;
        Say("%s: the stream ended (%s); no more packets are read", dvrPath_.c_str(),
            got == 0 ? "end of file" : std::strerror(errno));
        break;
    }
    // The kernel releases a vanished adapter only once its demux and dvr are
    // closed: close them now, not at the next DelFilter.
    if (demuxFd_ >= 0) ioctl(demuxFd_, DMX_STOP);
    CloseFd(dvrFd_);
    CloseFd(demuxFd_);
}

void PacketReader::Stop() {
    if (thread_.joinable()) {
        char stop = 0;
        while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {}
        thread_.join();
    }
    CloseAll();
}

void PacketReader::CloseAll() {
    if (demuxFd_ >= 0) ioctl(demuxFd_, DMX_STOP);
    CloseFd(dvrFd_);
    CloseFd(demuxFd_);
    CloseFd(wake_[0]);
    CloseFd(wake_[1]);
}

}  // namespace dvb
