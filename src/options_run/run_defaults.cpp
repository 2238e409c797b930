// The process's cgroup is found through /proc/self/cgroup and /proc/self/mountinfo, and the
// lowest limit of it and its parents wins; a file that cannot be read counts as no limit, which
// leaves the CPU affinity and the physical memory.
#include "run_defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

namespace {

// A small file of the kernel's, read whole; false if it cannot be.
bool read_small_file(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || text->size() > (1 << 20))
            break;
        text->append(buffer, (size_t)got);
    }
    close(fd);
    return got == 0;
}

// Whether the comma-separated `list` holds `item`.
bool listed(const std::string &list, const std::string &item)
{
    std::stringstream items(list);
    std::string each;
    while (std::getline(items, each, ','))
        if (each == item)
            return true;
    return false;
}

// A whole number that is all of `text`, or false.
bool whole_number(const std::string &text, long long *value)
{
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos)
        return false;
    char *end = NULL;
    errno = 0;
    *value = strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

// Reads one cgroup directory's limit (v2's files, or else v1's); 0 for none.
typedef long long (*limit_reader)(const std::string &directory, bool v2);

// The lowest limit over this process's cgroup and its parents, in the v2
// hierarchy and in v1's for `v1_controller`, or 0 when none has one: a
// parent's limit binds its children.
long long cgroup_limit(const char *v1_controller, limit_reader limit_at)
{
    std::string cgroups, mountinfo;
    if (!read_small_file("/proc/self/cgroup", &cgroups) ||
        !read_small_file("/proc/self/mountinfo", &mountinfo))
        return 0;
    long long lowest = 0;
    for (const char *controller : {"", v1_controller}) {
        std::string top;
        std::string directory = cgroup_directory(cgroups, mountinfo, controller, &top);
        while (!directory.empty()) {
            long long limit = limit_at(directory, controller[0] == '\0');
            if (limit > 0 && (lowest == 0 || limit < lowest))
                lowest = limit;
            if (directory.size() <= top.size())
                break;
            directory.resize(directory.rfind('/'));
        }
    }
    return lowest;
}

}  // namespace

int cores_of_cpu_quota(const std::string &text)
{
    std::istringstream fields(text);
    std::string quota_text, period_text;
    long long quota, period;
    if (!(fields >> quota_text >> period_text) || !whole_number(quota_text, &quota) ||
        !whole_number(period_text, &period) || quota <= 0 || period <= 0)
        return 0;
    // Rounded up, without the sum that a quota near the top would overflow.
    long long cores = quota / period + (quota % period != 0);
    return cores > 4096 ? 4096 : (int)cores;
}

long long bytes_of_memory_limit(const std::string &text)
{
    std::istringstream fields(text);
    std::string limit_text;
    long long limit;
    if (!(fields >> limit_text) || !whole_number(limit_text, &limit) || limit <= 0)
        return 0;
    return limit;
}

std::string cgroup_directory(const std::string &cgroups, const std::string &mountinfo,
                             const std::string &controller, std::string *mount_point)
{
    // /proc/self/cgroup: ID:CONTROLLERS:PATH, with ID 0 and no controllers for v2.
    std::string path;
    bool found = false;
    std::istringstream lines(cgroups);
    std::string line;
    while (!found && std::getline(lines, line)) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        found = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                                   : listed(controllers, controller);
        if (found)
            path = line.substr(second + 1);
    }
    if (!found || path.empty() || path[0] != '/')
        return "";
    // /proc/self/mountinfo: ID PARENT DEVICE ROOT MOUNT_POINT OPTIONS [TAGS] - TYPE SOURCE
    // SUPER_OPTIONS. The mount shows the hierarchy from ROOT down.
    std::istringstream mounts(mountinfo);
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        std::string each;
        while (fields >> each)
            field.push_back(each);
        size_t dash = 6;
        while (dash < field.size() && field[dash] != "-")
            dash++;
        if (field.size() < 5 || dash + 3 >= field.size())
            continue;
        const std::string &type = field[dash + 1], &options = field[dash + 3];
        bool ours = controller.empty() ? type == "cgroup2"
                                       : type == "cgroup" && listed(options, controller);
        if (!ours)
            continue;
        const std::string &root = field[3];
        *mount_point = field[4];
        if (root == "/")
            return *mount_point + (path == "/" ? "" : path);
        if (path.compare(0, root.size(), root) == 0 &&
            (path.size() == root.size() || path[root.size()] == '/'))
            return *mount_point + path.substr(root.size());
        // The process's cgroup is outside what is mounted: the mount's top
        // is the nearest cgroup there is to read.
        return *mount_point;
    }
    return "";
}

int default_jobs(int most)
{
    cpu_set_t cores;
    long long jobs = sched_getaffinity(0, sizeof cores, &cores) == 0
                         ? CPU_COUNT(&cores)
                         : (long long)std::thread::hardware_concurrency();
    long long quota = cgroup_limit("cpu", [](const std::string &at, bool v2) -> long long {
        std::string text, period;
        if (v2)
            return read_small_file(at + "/cpu.max", &text) ? cores_of_cpu_quota(text) : 0;
        if (!read_small_file(at + "/cpu.cfs_quota_us", &text) ||
            !read_small_file(at + "/cpu.cfs_period_us", &period))
            return 0;
        return cores_of_cpu_quota(text + " " + period);
    });
    if (quota > 0 && quota < jobs)
        jobs = quota;
    return jobs < 1 ? 1 : jobs > most ? most : (int)jobs;
}

long long default_memory_limit()
{
    long long memory = (long long)sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGE_SIZE);
    long long limit = cgroup_limit("memory", [](const std::string &at, bool v2) -> long long {
        std::string text;
        if (!read_small_file(at + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), &text))
            return 0;
        return bytes_of_memory_limit(text);
    });
    if (limit > 0 && limit < memory)
        memory = limit;
    return memory / 2;
}
