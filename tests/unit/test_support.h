// Helpers shared by the unit tests: a temporary directory, capture of the
// standard streams, and a value form that compares and prints well.
#ifndef KEYSTOW_TEST_SUPPORT_H
#define KEYSTOW_TEST_SUPPORT_H

#include "cert_records.h"
#include "main.h"
#include "../../vexo_sim/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace keystow_test {

using test_support::temp_dir;

// Redirects one standard stream (1 or 2) into a temporary file until finish()
// or destruction. GoogleTest prints failures to standard output, so assertions
// belong after finish().
class stream_capture {
public:
    explicit stream_capture(int fd) : fd_(fd), file_(tmpfile())
    {
        if (!file_) {
            ADD_FAILURE() << "tmpfile failed";
            return;
        }
        flush_all();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~stream_capture()
    {
        restore();
        if (file_)
            fclose(file_);
    }
    stream_capture(const stream_capture&) = delete;
    stream_capture& operator=(const stream_capture&) = delete;

    std::string finish()
    {
        restore();
        std::string text;
        if (!file_)
            return text;
        rewind(file_);
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof chunk, file_)) > 0)
            text.append(chunk, got);
        return text;
    }

private:
    static void flush_all()
    {
        fflush(stdout);
        fflush(stderr);
    }
    void restore()
    {
        if (saved_ < 0)
            return;
        flush_all();
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    FILE* file_;
    int saved_ = -1;
};

struct captured_output {
    std::string out;
    std::string err;
};

// Runs f with standard output and standard error captured.
template <typename F>
captured_output capture_output(F&& f)
{
    stream_capture err(2);
    stream_capture out(1);
    f();
    captured_output result;
    result.out = out.finish();
    result.err = err.finish();
    return result;
}

// Sets g_verbose for a scope; it is always false again afterwards.
class verbose_mode {
public:
    explicit verbose_mode(bool on) { g_verbose = on; }
    ~verbose_mode() { g_verbose = false; }
    verbose_mode(const verbose_mode&) = delete;
    verbose_mode& operator=(const verbose_mode&) = delete;
};

// A registry value as the tests expect it: name, type code and exact bytes.
struct value_form {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> bytes;

    bool operator==(const value_form& other) const
    {
        return name == other.name && type == other.type && bytes == other.bytes;
    }
};

inline std::ostream& operator<<(std::ostream& os, const value_form& v)
{
    static const char digits[] = "0123456789abcdef";
    os << '"' << v.name << "\" type " << v.type << " [";
    for (size_t i = 0; i < v.bytes.size(); ++i)
        os << (i ? " " : "") << digits[v.bytes[i] >> 4] << digits[v.bytes[i] & 0x0f];
    return os << ']';
}

// A string value: the text and its terminating zero byte.
inline value_form sz(const std::string& name, const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return {name, 1, bytes};
}

inline value_form bin(const std::string& name, std::vector<uint8_t> bytes)
{
    return {name, 3, std::move(bytes)};
}

// A number value: four bytes, least significant first.
inline value_form dw(const std::string& name, uint32_t number)
{
    return {name, 4,
            {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
             static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

// The values of a key in list order; checks on the way that every value's
// size is the number of bytes it holds.
inline std::vector<value_form> values_of(const reg_cert_key& cert)
{
    std::vector<value_form> forms;
    for (const auto& value : cert.values) {
        if (!value) {
            ADD_FAILURE() << "null value in the list";
            continue;
        }
        EXPECT_EQ(value->size, value->val.size()) << "size of " << value->name;
        forms.push_back({value->name, value->type, {value->val.begin(), value->val.end()}});
    }
    return forms;
}

} // namespace keystow_test

#endif
