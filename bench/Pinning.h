// Pins the calling thread (and what it starts later) to one CPU, so that
// repeated runs place the client, the servers and the packet threads alike.
#ifndef QUILLON_BENCH_PINNING_H
#define QUILLON_BENCH_PINNING_H

#include <sched.h>

// CPU `index` counted among the CPUs this process may use, modulo their
// number, so that a machine with few CPUs still gets a valid choice.
inline void PinToCpu(int index) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    int count = CPU_COUNT(&allowed);
    if (count == 0) return;
    int wanted = index % count;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (wanted-- == 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

#endif
