/*
 * Checks the partition reader against disk images built in temporary files. A test writes table
 * entries at chosen sectors, passes the image's descriptor and geometry to list_partition_offsets,
 * and compares the whole list, so order and empty slots count as well as values. The cases cover
 * primary and chained logical partitions, larger sectors, links off the disk, endless chains and
 * I/O errors.
 */
#include "core/internal/partition_table.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/fd.h"
#include "tests/support/test_util.h"

namespace {

using tw_test::temp_dir_t;
using offsets_t = std::vector<std::uint64_t>;

// A disk image in a sparse file: tables are written where a partitioning tool
// would put them.
class image_t {
public:
    // ftruncate sets the size without writing data, so a table no test fills reads as zeros. disk_
    // borrows the descriptor fd_ owns and is usable only while the image lives. dir_ is declared
    // before fd_, so the descriptor is closed before the directory object goes.
    image_t(std::uint64_t sectors, std::uint32_t sector_size) : sector_size_(sector_size) {
        fd_.reset(::open((dir_ / "disk.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        EXPECT_TRUE(fd_.valid());
        EXPECT_EQ(::ftruncate(fd_.get(), static_cast<off_t>(sectors * sector_size)), 0);
        disk_ = tw_raw_disk_t{fd_.get(), sectors, sector_size};
    }

    // Entry `index` of the table in sector `sector`.
    void entry(std::uint64_t sector, int index, std::uint8_t type, std::uint32_t start) {
        std::uint8_t e[16] = {};
        e[0] = 0x80;
        e[4] = type;
        e[8] = static_cast<std::uint8_t>(start);
        e[9] = static_cast<std::uint8_t>(start >> 8);
        e[10] = static_cast<std::uint8_t>(start >> 16);
        e[11] = static_cast<std::uint8_t>(start >> 24);
        e[12] = 0xff;  // a size, which the reader does not use
        // With 512-byte sectors, entry 1 of sector 2048 lands at 2048 * 512 + 446 + 16 = 1049038.
        const off_t at = static_cast<off_t>(sector * sector_size_ + 446 + 16 * index);
        ASSERT_EQ(::pwrite(fd_.get(), e, sizeof e, at), static_cast<ssize_t>(sizeof e));
    }

    // An extended boot record at `base + rel`: a logical partition `first`
    // sectors after it and a link to the next record at `base + next_rel`.
    void ebr(std::uint64_t base, std::uint32_t rel, std::uint32_t first, std::uint32_t next_rel) {
        entry(base + rel, 0, 0x83, first);
        // A next_rel of 0 leaves type and start zero, which the reader takes as the end of the
        // chain.
        entry(base + rel, 1, next_rel ? 0x05 : 0, next_rel);
    }

    // Only the file gets shorter: disk_ keeps its sector count, so the reader's range checks still
    // pass and the read itself has to fail.
    void shrink_to(std::uint64_t bytes) { ASSERT_EQ(::ftruncate(fd_.get(), static_cast<off_t>(bytes)), 0); }

    const tw_raw_disk_t& disk() const { return disk_; }

private:
    temp_dir_t dir_;
    tw_fd_t fd_;
    std::uint32_t sector_size_;
    tw_raw_disk_t disk_;
};

TEST(TwPartitionTable, EmptyTableGivesFourZeroSlots) {
    image_t img(4096, 512);
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{0, 0, 0, 0}));
}

TEST(TwPartitionTable, PrimaryAndLogicalPartitions) {
    image_t img(1 << 20, 512);
    img.entry(0, 0, 0x83, 63);
    img.entry(0, 1, 0x85, 2048);
    img.ebr(2048, 0, 63, 0);
    // The extended slot reports its own start, 2048, and its logical partition follows the four
    // slots at 2048 + 63 = 2111.
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{63, 2048, 0, 0, 2111}));
}

// Links are relative to the extended partition's start, for each extended type.
TEST(TwPartitionTable, ExtendedChainForEachExtendedType) {
    for (const std::uint8_t type : {0x05, 0x0f, 0x85}) {
        SCOPED_TRACE(static_cast<int>(type));
        image_t img(1 << 20, 512);
        img.entry(0, 3, type, 10000);
        img.ebr(10000, 0, 63, 1000);
        img.ebr(10000, 1000, 63, 3000);
        img.ebr(10000, 3000, 2048, 0);
        // The third record is at 10000 + 3000 = 13000, so its partition starts at 13000 + 2048 =
        // 15048. Adding the link to the second record's sector, 11000, would look for it at 14000
        // instead.
        EXPECT_EQ(list_partition_offsets(img.disk()),
                  (offsets_t{0, 0, 0, 10000, 10063, 11063, 15048}));
    }
    // Another type is no extended partition, even with a table where it points.
    image_t img(1 << 20, 512);
    img.entry(0, 0, 0x07, 10000);
    img.ebr(10000, 0, 63, 0);
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{10000, 0, 0, 0}));
}

TEST(TwPartitionTable, LargeSectorsAreReportedIn512ByteUnits) {
    image_t img(1 << 16, 4096);
    img.entry(0, 0, 0x83, 256);
    img.entry(0, 1, 0x05, 1000);
    img.ebr(1000, 0, 8, 100);
    img.ebr(1000, 100, 8, 0);
    // One sector is 4096 / 512 = 8 units: 256 * 8 = 2048, 1000 * 8 = 8000, (1000 + 8) * 8 = 8064
    // and (1100 + 8) * 8 = 8864.
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{2048, 8000, 0, 0, 8064, 8864}));
}

TEST(TwPartitionTable, ExtendedEntryBeyondTheDiskIsNotFollowed) {
    image_t img(4096, 512);
    img.entry(0, 0, 0x05, 5000);  // past the 4096 sectors
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{5000, 0, 0, 0}));
}

TEST(TwPartitionTable, LinkBeyondTheDiskEndsTheChain) {
    image_t img(4096, 512);
    img.entry(0, 0, 0x05, 1000);
    img.ebr(1000, 0, 63, 4000);  // 1000 + 4000 is past the disk
    // The record's own partition, 1000 + 63, is stored before its link is judged, so it stays in
    // the list.
    EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{1000, 0, 0, 0, 1063}));
}

TEST(TwPartitionTable, LoopingChainsEnd) {
    {
        SCOPED_TRACE("A -> B -> A");
        image_t img(1 << 16, 512);
        img.entry(0, 0, 0x05, 1000);
        img.ebr(1000, 0, 63, 100);
        img.ebr(1000, 100, 63, 200);
        img.ebr(1000, 200, 63, 100);  // back to the second record
        // The loop has to close on the second record: a link to the first would be 0 and end the
        // chain before the visited set is asked.
        EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{1000, 0, 0, 0, 1063, 1163, 1263}));
    }
    {
        SCOPED_TRACE("a record linking to itself");
        image_t img(1 << 16, 512);
        img.entry(0, 0, 0x05, 1000);
        img.ebr(1000, 0, 63, 100);
        img.ebr(1000, 100, 63, 100);
        EXPECT_EQ(list_partition_offsets(img.disk()), (offsets_t{1000, 0, 0, 0, 1063, 1163}));
    }
    {
        SCOPED_TRACE("a chain longer than any real disk holds");
        image_t img(1 << 20, 512);
        img.entry(0, 0, 0x05, 1000);
        // Each record links 10 sectors further on, so no table repeats and the limit on tables
        // read has to stop the walk.
        for (std::uint32_t i = 0; i < tw_max_extended_tables + 50; ++i) img.ebr(1000, i * 10, 1, (i + 1) * 10);
        const offsets_t got = list_partition_offsets(img.disk());
        EXPECT_EQ(got.size(), 4 + tw_max_extended_tables);
    }
}

TEST(TwPartitionTable, ReadAndSeekErrorsPropagate) {
    {
        // The image ends before the extended boot record it promises.
        image_t img(1 << 16, 512);
        // The table would be at byte 2000 * 512 + 446 = 1024446, but the file is cut to 512000.
        // Seeking past the end succeeds, so the failure comes from the read.
        img.entry(0, 0, 0x05, 2000);
        img.shrink_to(512 * 1000);
        // system_error derives from runtime_error, so its handler has to come first to tell the
        // two apart.
        try {
            list_partition_offsets(img.disk());
            FAIL() << "no exception";
        } catch (const boost::system::system_error&) {
            FAIL() << "a short read is not a system error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unexpected eof");
        }
    }
    {
        // The position, 446, passes the overflow check, so lseek is the first call to meet the bad
        // descriptor.
        const tw_raw_disk_t bad{-1, 4096, 512};
        try {
            list_partition_offsets(bad);
            FAIL() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
            EXPECT_NE(std::string(e.what()).find("lseek"), std::string::npos);
        }
    }
}

}  // namespace
