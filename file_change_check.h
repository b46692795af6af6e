// The changed-file check: whether a regular file kept its content while it was read.
#ifndef KEYSTOW_FILE_CHANGE_CHECK_H
#define KEYSTOW_FILE_CHANGE_CHECK_H

#include <cstdint>

#include <sys/stat.h>

// Holds a regular file to the size, modification time and change time it had
// when the read began; a change of the change time counts only when no change
// of mode, owner or link count made it.
class file_change_check {
public:
    // Notes what fd is now; false, with errno set, when it cannot be examined.
    bool start(int fd);

    // Whether the file is held to its size: a regular file whose size tells
    // what a read gives, which a file of a file system without storage (the
    // kernel's virtual ones) and a pipe or device do not.
    bool watching() const { return watching_; }
    uint64_t size() const { return static_cast<uint64_t>(at_start_.st_size); }

    // Whether fd still holds what start saw; false with errno 0 for a change,
    // with errno set when fstat fails.
    bool unchanged(int fd) const;

    // Whether after, a later fstat of the file before, shows the same bytes.
    static bool same_content(const struct stat& before, const struct stat& after);

    // Whether a file system, by its statfs type and block count, makes up its
    // files' sizes instead of storing their bytes.
    static bool is_virtual_file_system(unsigned long type, unsigned long blocks);

private:
    struct stat at_start_ = {};
    bool watching_ = false;
};

#endif
