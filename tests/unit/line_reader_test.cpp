// Tests of the line reader: whole lines across blocks, the look-ahead, lines
// passed over, and a regular file held to what it was when the read began.
#include "line_reader.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using keystow_test::capture_output;
using keystow_test::temp_dir;

namespace {

// Every line of the file as read() hands it out, and whether the last one
// had no line break; checks the zero byte after each line on the way.
struct read_lines {
    std::vector<std::string> lines;
    bool last_unended = false;
    bool failed = false;
};

read_lines read_all(line_reader& reader)
{
    read_lines got;
    for (;;) {
        const read_result r = reader.read();
        if (r != read_result::line) {
            got.failed = r == read_result::error;
            return got;
        }
        EXPECT_EQ(reader.line()[reader.length()], '\0');
        got.lines.emplace_back(reader.line(), reader.length());
        got.last_unended = reader.line_unended();
    }
}

} // namespace

TEST(line_reader, hands_out_whole_lines_however_long)
{
    const std::string block_long(line_reader::look_ahead_length + 10, 'x');
    struct test_case {
        const char* what;
        std::vector<std::string> lines;
        bool last_unended;
    };
    const test_case cases[] = {
        {"short lines", {"a\n", "\n", "bc\r\n"}, false},
        {"a last line without a line break", {"a\n", "b"}, true},
        {"a line longer than a block, then one that fills the rest", {block_long + "\n", "y\n"}, false},
        {"lines that end exactly at a block's end",
         {std::string(line_reader::look_ahead_length - 1, 'z') + "\n", "w"}, true},
        {"three blocks without a line break", {block_long + block_long + block_long}, true},
        {"an empty file", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content;
        for (const auto& line : c.lines)
            content += line;
        temp_dir dir;
        FILE* f = fopen(dir.write("in", content).c_str(), "r");
        ASSERT_NE(f, nullptr);
        line_reader reader(f);
        ASSERT_TRUE(reader.start());
        const read_lines got = read_all(reader);
        fclose(f);
        EXPECT_FALSE(got.failed);
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.last_unended, c.last_unended);
        EXPECT_EQ(reader.consumed(), content.size());
    }
}

// peek shows a line's first byte and skip passes over it, a long one too,
// without disturbing the lines around it; look_ahead shows the first block.
TEST(line_reader, peeks_skips_and_looks_ahead)
{
    const std::string long_line(3 * line_reader::look_ahead_length, ';');
    const std::string content = "head\n" + long_line + "\n[key]\n\"v\"=\"x\"";
    temp_dir dir;
    FILE* f = fopen(dir.write("in", content).c_str(), "r");
    ASSERT_NE(f, nullptr);
    line_reader reader(f);
    ASSERT_TRUE(reader.start());
    read_result got;
    ASSERT_EQ(reader.look_ahead(got), line_reader::look_ahead_length);
    EXPECT_EQ(got, read_result::line);
    EXPECT_EQ(std::string(reader.next_bytes(), 5), "head\n");
    ASSERT_EQ(reader.read(), read_result::line);
    char first = 0;
    ASSERT_EQ(reader.peek(first), read_result::line);
    EXPECT_EQ(first, ';');
    ASSERT_TRUE(reader.skip());
    ASSERT_EQ(reader.peek(first), read_result::line);
    EXPECT_EQ(first, '[');
    ASSERT_EQ(reader.read(), read_result::line);
    EXPECT_EQ(std::string(reader.line()), "[key]\n");
    ASSERT_TRUE(reader.skip());
    EXPECT_EQ(reader.peek(first), read_result::end_of_file);
    EXPECT_TRUE(reader.skip());
    EXPECT_EQ(reader.consumed(), content.size());
    fclose(f);
}

// A regular file is held to its size and times at the start; a stream in
// memory has nothing to hold it to and is read as it comes.
TEST(line_reader, a_regular_file_that_changes_is_a_read_error)
{
    const std::string content = "one\ntwo\n";
    const std::string changed = "Error, couldn't read file: file changed as it was read\n";
    struct test_case {
        const char* what;
        void (*change)(const std::string& path);
        const char* err;
    };
    const test_case cases[] = {
        {"unchanged", [](const std::string&) {}, ""},
        {"grown", [](const std::string& path) {
             FILE* out = fopen(path.c_str(), "a");
             fputs("three\n", out);
             fclose(out);
         }, changed.c_str()},
        {"the same bytes, another modification time", [](const std::string& path) {
             const struct timespec times[2] = {{0, UTIME_OMIT}, {946684800, 0}};
             utimensat(AT_FDCWD, path.c_str(), times, 0);
         }, changed.c_str()},
        {"a new mode", [](const std::string& path) { chmod(path.c_str(), 0400); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.write("in", content);
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        line_reader reader(f);
        ASSERT_TRUE(reader.start());
        c.change(path);
        read_lines got;
        const auto output = capture_output([&] { got = read_all(reader); });
        fclose(f);
        EXPECT_EQ(got.failed, *c.err != '\0');
        EXPECT_EQ(output.err, c.err);
    }

    char text[] = "one\ntwo";
    FILE* memory = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(memory, nullptr);
    line_reader reader(memory);
    ASSERT_TRUE(reader.start());
    const read_lines got = read_all(reader);
    fclose(memory);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"one\n", "two"}));
}
