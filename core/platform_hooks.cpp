/*
 * Stateless bodies that ignore their arguments and give back an empty container, an empty string
 * or nothing, so callers need no set-up.
 */
#include "core/platform_hooks.h"

std::vector<vx::Disk> list_disks_stub(bool) { return {}; }

std::string boot_device_stub(const std::string&) { return {}; }

std::vector<boost::filesystem::path> list_mount_points_stub() { return {}; }

std::vector<int> find_processes_using(const std::vector<boost::filesystem::path>&) { return {}; }

void platform_noop(const std::string&) {}

void platform_noop(const std::string&, bool) {}

void platform_noop(tw_path_producer_t&) {}
