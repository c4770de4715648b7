// A network namespace of the process's own, for tests and benchmarks that
// need port 23 free and nothing but loopback.
#ifndef QUILLON_TESTS_SUPPORT_PRIVATENETWORK_H
#define QUILLON_TESTS_SUPPORT_PRIVATENETWORK_H

#include <string>

#include <sys/types.h>

// Enters a new network namespace (as root), or a new user and network
// namespace (otherwise), and brings up loopback in it. Must run while the
// process has one thread. On failure `why` says what was refused.
bool UnsharePrivateNetwork(std::string& why);

// One more network namespace, joined to the caller's (private) one by a veth
// pair on the subnet 10.77.INDEX.0/24: 10.77.INDEX.1 on the caller's side,
// 10.77.INDEX.2 inside. A child process holds the namespace until the
// object goes; the pair goes with it. Needs the ip tool (iproute2).
class LinkedNetwork {
  public:
    explicit LinkedNetwork(int index);
    ~LinkedNetwork();
    LinkedNetwork(const LinkedNetwork&) = delete;
    LinkedNetwork& operator=(const LinkedNetwork&) = delete;

    // False with the reason when the namespace or the pair could not be made.
    bool Ready(std::string& why) const;
    // For setns(2): the namespace as a file.
    std::string NamespacePath() const;
    std::string InsideAddress() const;
    std::string OutsideAddress() const;

  private:
    int index_;
    pid_t holder_ = -1;
    int holderInput_ = -1;
    std::string failure_;
};

#endif
