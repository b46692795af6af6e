// Tests of the registry write record, the net id text and the certificate
// name. The calls into the client library are left to the end-to-end tests.
#include "registry_transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes_of(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace

TEST(build_registry_record, string_value_gives_43_bytes)
{
    const reg_cert_value value("Name", reg_type_string, "Dev", 4);
    const std::vector<uint8_t> record = build_registry_record("SOFTWARE\\Example\\Certificates", value);
    EXPECT_EQ(record, bytes_of(std::string("SOFTWARE\\Example\\Certificates"
                                           "\0Name\0\x01\0\0\0Dev\0",
                                           43)));
}

TEST(build_registry_record, number_value_gives_44_bytes)
{
    const reg_cert_value value("Flags", reg_type_dword, uint32_t{16});
    const std::vector<uint8_t> record = build_registry_record("SOFTWARE\\Example\\Certificates", value);
    EXPECT_EQ(record, bytes_of(std::string("SOFTWARE\\Example\\Certificates"
                                           "\0Flags\0\x04\0\0\0\x10\0\0\0",
                                           44)));
}

TEST(build_registry_record, empty_path_starts_with_the_zero_byte)
{
    const uint8_t data[] = {0x30, 0x00, 0x82};
    const reg_cert_value value("Cert", reg_type_binary, data, sizeof data);
    EXPECT_EQ(build_registry_record("", value),
              bytes_of(std::string("\0Cert\0\x03\0\0\0\x30\0\x82", 13)));
}

TEST(build_registry_record, data_are_copied_whole)
{
    std::vector<uint8_t> data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    const reg_cert_value value("C", reg_type_binary, data.data(), data.size());
    const std::vector<uint8_t> record = build_registry_record("A\\B", value);
    ASSERT_EQ(record.size(), 3 + 1 + 1 + 1 + 4 + data.size());
    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 10),
              bytes_of(std::string("A\\B\0C\0\x03\0\0\0", 10)));
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 10, record.end()), data);
}

TEST(string_to_zelm_id, reads_six_dotted_decimal_numbers)
{
    struct test_case {
        const char* text;
        bool ok;
        std::vector<uint8_t> id;
    };
    static const test_case cases[] = {
        {"5.23.1.7.1.1", true, {5, 23, 1, 7, 1, 1}},
        {"127.0.0.1.1.1", true, {127, 0, 0, 1, 1, 1}},
        {"255.255.255.255.255.255", true, {255, 255, 255, 255, 255, 255}},
        // Only the low 8 bits of each number are kept.
        {"5.23.1.7.1.300", true, {5, 23, 1, 7, 1, 0x2c}},
        {"256.257.0.0.0.4294967301", true, {0, 1, 0, 0, 0, 5}},
        {"-1.0.0.0.0.0", true, {0xff, 0, 0, 0, 0, 0}},
        {"+5.-2.0.0.0.0", true, {5, 0xfe, 0, 0, 0, 0}},
        // Huge numbers saturate to the signed 64-bit range first.
        {"99999999999999999999.0.0.0.0.0", true, {0xff, 0, 0, 0, 0, 0}},
        {"-99999999999999999999.0.0.0.0.0", true, {0x00, 0, 0, 0, 0, 0}},
        {"9223372036854775807.9223372036854775808.-9223372036854775808.0.0.0", true,
         {0xff, 0xff, 0x00, 0, 0, 0}},
        // White space before a number is accepted; after one it is not.
        {" 5.23.1.7.1.1", true, {5, 23, 1, 7, 1, 1}},
        {"5. 23.\t1.\n7.1. 1", true, {5, 23, 1, 7, 1, 1}},
        {"5 .23.1.7.1.1", false, {}},
        {"5.23.1.7.1 .1", false, {}},
        // Text after the sixth number is ignored.
        {"5.23.1.7.1.1/x", true, {5, 23, 1, 7, 1, 1}},
        {"5.23.1.7.1.1.9", true, {5, 23, 1, 7, 1, 1}},
        {"5.23.1.7.1.1 ", true, {5, 23, 1, 7, 1, 1}},
        // Not six numbers.
        {"", false, {}},
        {"5.23.1.7.1", false, {}},
        {"5.23.1.7.1.", false, {}},
        {"5..23.1.7.1.1", false, {}},
        {"5.23.1.7.1.x", false, {}},
        {"5.23.1.7.1.-", false, {}},
        {"5.23.1.7.1.- 1", false, {}},
        {"a.b.c.d.e.f", false, {}},
        {".5.23.1.7.1.1", false, {}},
        {"5,23,1,7,1,1", false, {}},
        {"0x5.23.1.7.1.1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZelmNetId id = {{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}};
        const int result = string_to_zelm_id(c.text, id);
        if (!c.ok) {
            EXPECT_EQ(result, 0);
            continue;
        }
        EXPECT_NE(result, 0);
        EXPECT_EQ(std::vector<uint8_t>(id.b, id.b + sizeof id.b), c.id);
    }
}

TEST(certificate_name_of, data_up_to_the_first_zero_byte_or_the_end)
{
    struct test_case {
        const char* what;
        std::string data;
        const char* name;
    };
    const test_case cases[] = {
        {"a string", std::string("Dev\0", 4), "Dev"},
        {"an inner zero byte", std::string("De\0v\0", 5), "De"},
        {"no zero byte", "Device", "Device"},
        {"a zero byte first", std::string("\0Dev", 4), ""},
        {"no data", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the data's bytes, so reading past them shows under the sanitizers.
        const reg_cert_value value("Name", reg_type_binary,
                                   reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
        EXPECT_EQ(certificate_name_of(value), c.name);
    }

    // A number value: its first byte is the text, its second the zero byte.
    EXPECT_EQ(certificate_name_of(reg_cert_value("Name", reg_type_dword, uint32_t{0x41})), "A");
}
