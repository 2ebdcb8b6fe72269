/*
 * The CPUs the calling thread may run on, as the kernel reports its
 * affinity mask: what tests of affinity, CPU lists and per-CPU workers
 * compare the system's answers with.
 */
#ifndef TESTS_SUPPORT_CPUS_H
#define TESTS_SUPPORT_CPUS_H

#include <gtest/gtest.h>
#include <sched.h>

#include <vector>

/* Ascending. */
inline std::vector<int> allowed_cpus(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

#endif
