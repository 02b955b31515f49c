// Reader of classic PC partition tables: the master boot record with its four
// primary entries and the chain of extended boot records of an extended
// partition. Offsets are reported in 512-byte units whatever the device's
// sector size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An open block device with its geometry.
struct tw_raw_disk_t {
    int fd = -1;
    std::uint64_t sector_count = 0;
    std::uint32_t sector_size = 512;
};

// Size of the table read from a partition-table sector: four 16-byte entries.
inline constexpr std::size_t tw_partition_table_size = 64;

// Most extended boot records followed in one chain; a chain that runs longer
// (or comes back to a table it has read) ends there.
inline constexpr std::size_t tw_max_extended_tables = 256;

// Reads the four entries of the table in the sector at byte `offset` into
// `table`. Throws boost::system::system_error ("lseek"), or the errors of
// cf_read_exact ("unexpected eof" at a short read, "read" on a read error).
void read_partition_table(int fd, std::uint64_t offset, std::uint8_t (&table)[tw_partition_table_size]);

// Starts of the logical partitions of the extended partition that begins at
// sector `base`, following the chain of extended boot records. The walk ends
// at a zero link, a link beyond the disk, a table it has already read, or after
// tw_max_extended_tables tables.
std::vector<std::uint64_t> read_extended_chain(const tw_raw_disk_t& disk, std::uint64_t base);

// The four primary slots (0 for an unused entry), then the logical partitions
// of each extended partition. Read and seek errors propagate; nothing partial
// is returned.
std::vector<std::uint64_t> list_partition_offsets(const tw_raw_disk_t& disk);
