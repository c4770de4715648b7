// A network namespace of the process's own, for tests and benchmarks that
// need port 23 free and nothing but loopback.
#ifndef QUILLON_TESTS_SUPPORT_PRIVATENETWORK_H
#define QUILLON_TESTS_SUPPORT_PRIVATENETWORK_H

#include <string>

// Enters a new network namespace (as root), or a new user and network
// namespace (otherwise), and brings up loopback in it. Must run while the
// process has one thread. On failure `why` says what was refused.
bool UnsharePrivateNetwork(std::string& why);

#endif
