/*
 * The CPUs the calling thread may run on, as the kernel reports its
 * affinity mask, and the wider set a thread may pin itself to (a narrower
 * mask inherited from `taskset` does not bind a later sched_setaffinity):
 * what tests of affinity, CPU lists and per-CPU workers compare the
 * system's answers with.
 */
#ifndef TESTS_SUPPORT_CPUS_H
#define TESTS_SUPPORT_CPUS_H

#include <gtest/gtest.h>
#include <glib.h>
#include <sched.h>
#include <stdlib.h>

#include <string>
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

/* A kernel CPU list such as "0-3,6" as ascending CPU numbers. */
inline std::vector<int> parse_cpu_list(const char *text)
{
    std::vector<int> cpus;
    g_auto(GStrv) ranges = g_strsplit(text, ",", -1);
    for (char **r = ranges; *r; r++) {
        char *end;
        long first = strtol(*r, &end, 10);
        long last = *end == '-' ? strtol(end + 1, nullptr, 10) : first;
        if (end == *r) {
            continue;
        }
        for (long cpu = first; cpu <= last; cpu++) {
            cpus.push_back((int)cpu);
        }
    }
    return cpus;
}

/*
 * The CPUs a thread of this process may pin itself to: its cgroup's
 * effective cpuset where one is set, else every online CPU.
 */
inline std::vector<int> pinnable_cpus(void)
{
    /* The unified hierarchy's line of /proc/self/cgroup reads "0::/path". */
    std::string cpuset = "/sys/fs/cgroup/cpuset.cpus.effective";
    g_autofree char *cgroup = nullptr;
    if (g_file_get_contents("/proc/self/cgroup", &cgroup, nullptr, nullptr) &&
        g_str_has_prefix(cgroup, "0::")) {
        cpuset =
            "/sys/fs/cgroup" + std::string(g_strstrip(cgroup + 3)) + "/cpuset.cpus.effective";
    }
    for (const std::string &path : {cpuset, std::string("/sys/devices/system/cpu/online")}) {
        g_autofree char *text = nullptr;
        if (g_file_get_contents(path.c_str(), &text, nullptr, nullptr) && *g_strstrip(text)) {
            return parse_cpu_list(text);
        }
    }
    return allowed_cpus();
}

#endif
