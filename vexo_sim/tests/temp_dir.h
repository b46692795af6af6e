// The temporary directory of the unit and simulator tests: a fresh directory
// under $TMPDIR (or /tmp), removed with everything in it when the object goes.
#ifndef KEYSTOW_TESTS_TEMP_DIR_H
#define KEYSTOW_TESTS_TEMP_DIR_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace test_support {

class temp_dir {
public:
    temp_dir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "keystow-test.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            // Going on would put the test's files at the top of the file system.
            perror(pattern.c_str());
            abort();
        }
        path_ = pattern;
    }
    ~temp_dir()
    {
        // Links inside are removed, never followed.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes content, byte for byte, to a file in the directory; returns its path.
    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string file = *this / name;
        std::ofstream out(file, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            ADD_FAILURE() << "cannot write " << file;
        return file;
    }

private:
    std::string path_;
};

} // namespace test_support

#endif
