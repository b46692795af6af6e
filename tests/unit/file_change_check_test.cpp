// Tests of the changed-file check: which changes of what fstat says are a
// change of the bytes, and which file systems make up their files' sizes.
#include "file_change_check.h"

#include <gtest/gtest.h>

#include <linux/magic.h>

TEST(file_change_check, tells_a_change_of_the_bytes_from_bookkeeping)
{
    struct stat before = {};
    before.st_size = 100;
    before.st_mode = S_IFREG | 0644;
    before.st_nlink = 1;
    before.st_mtim = {1000, 1};
    before.st_ctim = {1000, 2};
    before.st_atim = {1000, 3};
    struct test_case {
        const char* what;
        void (*change)(struct stat& st);
        bool same;
    };
    const test_case cases[] = {
        {"nothing", [](struct stat&) {}, true},
        {"read meanwhile: a new access time only", [](struct stat& st) { st.st_atim = {2000, 0}; }, true},
        {"renamed over: one link less", [](struct stat& st) { st.st_nlink = 0; st.st_ctim = {2000, 0}; }, true},
        {"a second name", [](struct stat& st) { st.st_nlink = 2; st.st_ctim = {2000, 0}; }, true},
        {"chmod", [](struct stat& st) { st.st_mode = S_IFREG | 0400; st.st_ctim = {2000, 0}; }, true},
        {"chown", [](struct stat& st) { st.st_uid = 1; st.st_ctim = {2000, 0}; }, true},
        {"chgrp", [](struct stat& st) { st.st_gid = 1; st.st_ctim = {2000, 0}; }, true},
        {"another size", [](struct stat& st) { st.st_size = 99; }, false},
        {"another modification time", [](struct stat& st) { st.st_mtim = {1000, 9}; }, false},
        {"times put back after a rewrite", [](struct stat& st) { st.st_ctim = {2000, 0}; }, false},
        {"times put back, and the access time set",
         [](struct stat& st) { st.st_ctim = {2000, 0}; st.st_atim = {2000, 0}; }, false},
        {"a new mode and another modification time",
         [](struct stat& st) { st.st_mode = S_IFREG | 0400; st.st_mtim = {2000, 0}; st.st_ctim = {2000, 0}; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat after = before;
        c.change(after);
        EXPECT_EQ(file_change_check::same_content(before, after), c.same);
    }
}

TEST(file_change_check, a_file_system_without_storage_is_virtual)
{
    struct test_case {
        const char* what;
        unsigned long type;
        unsigned long blocks;
        bool is_virtual;
    };
    const test_case cases[] = {
        {"procfs", PROC_SUPER_MAGIC, 0, true},
        {"sysfs", SYSFS_MAGIC, 0, true},
        {"securityfs", SECURITYFS_MAGIC, 0, true},
        {"a type no list names, without blocks", 0x12345678ul, 0, true},
        {"efivarfs, which reports the firmware's storage", EFIVARFS_MAGIC, 64, true},
        {"ext4", EXT4_SUPER_MAGIC, 1000000, false},
        {"tmpfs without a bound", TMPFS_MAGIC, 0, false},
        {"ramfs", RAMFS_MAGIC, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(file_change_check::is_virtual_file_system(c.type, c.blocks), c.is_virtual);
    }
}
