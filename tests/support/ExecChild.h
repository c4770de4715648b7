// The last step of starting a program in a forked child.
#ifndef QUILLON_TESTS_SUPPORT_EXECCHILD_H
#define QUILLON_TESTS_SUPPORT_EXECCHILD_H

#include <string>
#include <vector>

#include <unistd.h>

// In a forked child whose descriptors and environment are in place: runs
// argv instead (a first word without '/' is looked up on PATH), or ends
// the child with status 127 when it cannot.
[[noreturn]] inline void ExecChild(const std::vector<std::string>& argv) {
    std::vector<char*> raw;
    for (const std::string& word : argv) raw.push_back(const_cast<char*>(word.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
}

#endif
