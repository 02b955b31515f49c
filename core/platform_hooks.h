// The operations whose work depends on the operating system: enumerating
// disks, finding the boot device, listing mount points, finding the processes
// that use a file, and the notification points around boot scanning and path
// production. On this build they answer with empty results or do nothing; the
// callers treat an empty result as "there is nothing of that kind".
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "disk.pb.h"

class tw_path_producer_t;

// The machine's disks with their partitions. `boot` is true for the boot-scan
// paths, false for a client's disk enumeration. Empty here.
std::vector<vx::Disk> list_disks_stub(bool boot = false);

// The boot device that holds `path`. Empty here.
std::string boot_device_stub(const std::string& path);

// The mount points of the machine's volumes. Empty here.
std::vector<boost::filesystem::path> list_mount_points_stub();

// The processes that run or hold any of `files`. Empty here.
std::vector<int> find_processes_using(const std::vector<boost::filesystem::path>& files);

// Before a boot-scan request for `target` is sent.
void platform_noop(const std::string& target);
// When a boot-scan result arrives for `object`, with the report's cured flag.
void platform_noop(const std::string& object, bool cured);
// At the start of a path producer's pass: offers the files of running
// processes (none here).
void platform_noop(tw_path_producer_t& producer);
