/*
 * Turns a disk's MBR partition table into starting offsets in 512-byte units, whatever the
 * device's sector size. The first four results stand for the primary slots; the logical partitions
 * found by following an extended slot's chain of tables come after them. Positions stay in device
 * sectors until a result is stored. Seek and read errors leave as exceptions, so a caller gets no
 * partial list.
 */
#include "core/internal/partition_table.h"

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>
#include <set>

#include "cf/exception.h"
#include "cf/fd_io.h"

namespace {

// The table starts this far into its sector.
constexpr std::uint64_t table_offset = 446;
constexpr std::size_t entry_size = 16;

struct entry_t {
    std::uint8_t type;
    std::uint32_t start;  // starting sector, relative to the table's base
};

entry_t entry(const std::uint8_t (&table)[tw_partition_table_size], int i) {
    const std::uint8_t* e = table + i * entry_size;
    entry_t r;
    r.type = e[4];
    // Little-endian. Each byte is widened before its shift, because a promoted byte of 0x80 or
    // more moved up 24 bits would not fit a signed int.
    r.start = static_cast<std::uint32_t>(e[8]) | static_cast<std::uint32_t>(e[9]) << 8 |
              static_cast<std::uint32_t>(e[10]) << 16 | static_cast<std::uint32_t>(e[11]) << 24;
    return r;
}

// The mask drops the top bit, so 0x85 counts like 0x05; 0x0f is compared whole, so 0x8f does not
// match.
bool is_extended(std::uint8_t type) { return (type & 0x7f) == 0x05 || type == 0x0f; }

// How many 512-byte units one device sector holds.
std::uint64_t units_per_sector(const tw_raw_disk_t& disk) { return disk.sector_size / 512; }

}  // namespace

void read_partition_table(int fd, std::uint64_t offset, std::uint8_t (&table)[tw_partition_table_size]) {
    const std::uint64_t pos = offset + table_offset;
    if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        cf_throw_errno(EOVERFLOW, "lseek");
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1))
        cf_throw_errno(errno, "lseek");
    cf_read_exact(fd, table, sizeof table);
}

std::vector<std::uint64_t> read_extended_chain(const tw_raw_disk_t& disk, std::uint64_t base) {
    std::vector<std::uint64_t> offsets;
    std::set<std::uint64_t> visited;
    std::uint8_t table[tw_partition_table_size];
    std::uint64_t current = base;
    for (;;) {
        // A chain that leads back to a table already read would never end.
        if (!visited.insert(current).second || visited.size() > tw_max_extended_tables) break;
        read_partition_table(disk.fd, static_cast<std::uint64_t>(disk.sector_size) * current, table);
        offsets.push_back((current + entry(table, 0).start) * units_per_sector(disk));
        // Links are relative to the extended partition's start, not to the current table.
        const std::uint64_t next = base + entry(table, 1).start;
        // A zero link gives next == base and ends the chain.
        if (next <= base || next > disk.sector_count) break;
        current = next;
    }
    return offsets;
}

std::vector<std::uint64_t> list_partition_offsets(const tw_raw_disk_t& disk) {
    std::vector<std::uint64_t> offsets(4, 0);
    std::uint8_t mbr[tw_partition_table_size];
    read_partition_table(disk.fd, 0, mbr);
    for (int i = 0; i < 4; ++i) {
        const entry_t e = entry(mbr, i);
        // Every slot keeps its place, an empty one as 0 and an extended one with its own start.
        // With 4096-byte sectors, start 256 gives 256 * 8 = 2048.
        offsets[static_cast<std::size_t>(i)] = e.start * units_per_sector(disk);
        if (e.start != 0 && e.start <= disk.sector_count && is_extended(e.type)) {
            const std::vector<std::uint64_t> logical = read_extended_chain(disk, e.start);
            offsets.insert(offsets.end(), logical.begin(), logical.end());
        }
    }
    return offsets;
}
