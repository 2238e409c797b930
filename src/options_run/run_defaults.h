// What a run takes by default from the machine it runs on: a thread for
// each core it may use and half the memory it may take, within the CPU
// affinity and the limits a container's cgroup (v1 or v2) sets.
#ifndef TILECUT_RUN_DEFAULTS_H
#define TILECUT_RUN_DEFAULTS_H

#include <string>

// The cores a CPU quota gives, rounded up: from cgroup v2's cpu.max
// ("150000 100000", "max 100000") or v1's cpu.cfs_quota_us and
// cpu.cfs_period_us joined by a space ("-1 100000"). 0 for no quota.
int cores_of_cpu_quota(const std::string &text);

// The bytes a memory limit allows: cgroup v2's memory.max ("max",
// "1073741824") or v1's memory.limit_in_bytes. 0 for no limit.
long long bytes_of_memory_limit(const std::string &text);

// The directory of this process's cgroup for `controller` ("" for cgroup
// v2, else a v1 controller such as "memory" or "cpu"), from the text of
// /proc/self/cgroup and /proc/self/mountinfo; "" when there is none.
// `mount_point` receives the top of that hierarchy.
std::string cgroup_directory(const std::string &cgroups, const std::string &mountinfo,
                             const std::string &controller, std::string *mount_point);

// One per core the process may run on, no more than the cgroup's quota
// allows, from 1 to `most`.
int default_jobs(int most);

// Half of the machine's memory, or of its cgroup's limit where lower.
long long default_memory_limit();

#endif
