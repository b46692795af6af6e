// Tests of the registry write record, the net id text and the certificate
// name. The calls into the client library and the stop signals are left to
// the end-to-end tests.
#include "registry_transfer.h"

#include "reg_file_parser.h"
#include "../../vexo_sim/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

TEST(registry_record_in_place, is_the_built_record_where_the_room_holds_its_head)
{
    const std::string path = "SOFTWARE\\Example";  // L = 16; head of "Cert": 16 + 1 + 4 + 1 + 4
    const size_t head = 26;
    const std::vector<uint8_t> data = {0x30, 0x82, 0x00, 0x0a};
    for (const size_t room : {size_t{0}, head - 1, head, head + 1, head + 40}) {
        SCOPED_TRACE(room);
        std::vector<uint8_t> block(room, 0xee);
        block.insert(block.end(), data.begin(), data.end());
        const reg_cert_value value("Cert", reg_type_binary, std::move(block), room);
        size_t length = 99;
        const uint8_t* record = registry_record_in_place(path, value, length);
        if (room < head) {
            EXPECT_EQ(record, nullptr);
            EXPECT_EQ(length, 0u);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record + head, value.val.data()) << "the data are not copied";
        EXPECT_EQ(std::vector<uint8_t>(record, record + length), build_registry_record(path, value));
        EXPECT_EQ(value.val, data);
    }
}

namespace {

// Parses content, a registration file, into cert; false when it fails.
bool parse_text(const std::string& content, reg_cert_key& cert)
{
    test_support::temp_dir dir;
    const std::string file = dir.write("input.reg", content);
    FILE* f = fopen(file.c_str(), "r");
    if (!f)
        return false;
    const int status = parse_reg_file(f, cert);
    fclose(f);
    return status == 0;
}

} // namespace

// The parser leaves room for the head of a binary value's record under the
// path the value was read under; a value read before the first key line or
// under a shorter path than the last, one on a single line or of less than
// 64 KiB of data, and one under a path of more than 64 KiB get their record
// as a copy, with the last path all the same.
TEST(registry_record_in_place, parsed_binary_values_are_sent_where_they_were_decoded)
{
    // D stands for the data of a value: 70,000 bytes over many lines.
    std::string data = "hex:";
    for (int i = 1; i < 70000; ++i)
        data += i % 25 == 0 ? "3f,\\\n  " : "3f,";
    data += "3f";
    struct test_case {
        std::string file;
        std::vector<bool> in_place;  // per value
    };
    const test_case cases[] = {
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]\n\"Cert\"=D\n\"Short\"=hex:30,82,01\n"
         "\"Small\"=hex:30,82,\\\n  01,0a\n"
         "\"Name\"=\"Dev\"\n\"Flags\"=dword:00000010\n",
         {true, false, false, false, false}},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example]\n\"Cert\"=D\n", {true}},
        {"\"Before\"=D\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example]\n\"After\"=D\n", {false, true}},
        // Read under a shorter path than the one it is written under.
        {"[HKEY_LOCAL_MACHINE\\A]\n\"Under\"=D\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates]\n\"Last\"=D\n",
         {false, true}},
        // Under a longer one: the room is larger than the head.
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates]\n\"Long\"=D\n"
         "[HKEY_LOCAL_MACHINE\\A]\n\"Last\"=D\n",
         {true, true}},
        // The hive's share of the room covers a path longer below its hive.
        {"[HKEY_LOCAL_MACHINE\\A]\n\"Moved\"=D\n[H\\ABCDEFGHIJKLMNOPQRST]\n", {true}},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"Moved\"=D\n[H\\ABCDEFGHIJKLMNOPQRSTU]\n", {false}},
        {"[HKEY_LOCAL_MACHINE\\" + std::string(64 * 1024 - 100, 'p') + "]\n\"Cert\"=D\n", {true}},
        {"[HKEY_LOCAL_MACHINE\\" + std::string(64 * 1024, 'p') + "]\n\"Cert\"=D\n", {false}},
    };
    for (const auto& c : cases) {
        std::string file = c.file;
        for (size_t at; (at = file.find("=D\n")) != std::string::npos;)
            file.replace(at + 1, 1, data);
        SCOPED_TRACE(file.substr(0, 200));
        reg_cert_key cert;
        ASSERT_TRUE(parse_text("Windows Registry Editor Version 5.00\n" + file, cert));
        std::string path;
        ASSERT_TRUE(key_path_below_hive(cert, path));
        ASSERT_EQ(cert.values.size(), c.in_place.size());
        size_t i = 0;
        for (const auto& value : cert.values) {
            SCOPED_TRACE(value->name);
            const std::vector<uint8_t> built = build_registry_record(path, *value);
            size_t length = 0;
            const uint8_t* record = registry_record_in_place(path, *value, length);
            EXPECT_EQ(record != nullptr, c.in_place[i++]);
            if (record) {
                EXPECT_EQ(std::vector<uint8_t>(record, record + length), built);
            }
            // The copy holds the last path, the value's name and its data.
            ASSERT_GE(built.size(), path.size() + 1);
            EXPECT_EQ(std::string(built.begin(), built.begin() + static_cast<long>(path.size())), path);
            EXPECT_EQ(built.size(), path.size() + value->name.size() + value->val.size() + 6);
            if (value->type == reg_type_binary && value->name != "Short" && value->name != "Small") {
                EXPECT_EQ(value->val.size(), 70000u);
            }
        }
    }
}

TEST(string_to_zelm_id, takes_six_fields_of_one_to_three_digits_up_to_255)
{
    struct test_case {
        const char* text;
        std::vector<uint8_t> id;  // empty: not a net id
    };
    static const test_case cases[] = {
        {"5.23.1.7.1.1", {5, 23, 1, 7, 1, 1}},
        {"0.0.0.0.0.0", {0, 0, 0, 0, 0, 0}},
        {"255.255.255.255.255.255", {255, 255, 255, 255, 255, 255}},
        {"001.002.003.004.005.006", {1, 2, 3, 4, 5, 6}},
        {"9.10.99.100.199.200", {9, 10, 99, 100, 199, 200}},
        {"000.00.0.255.025.250", {0, 0, 0, 255, 25, 250}},
        // A field beyond 255 or of more than three digits.
        {"5.23.1.300.1.1", {}},
        {"256.0.0.0.0.0", {}},
        {"0.0.0.0.0.256", {}},
        {"0001.0.0.0.0.0", {}},
        {"99999999999999999999.1.1.1.1.1", {}},
        // A sign, a blank, another character or trailing text.
        {"-1.2.3.4.5.6", {}},
        {"+1.2.3.4.5.6", {}},
        {" 5.23.1.7.1.1", {}},
        {"5. 23.1.7.1.1", {}},
        {"5 .23.1.7.1.1", {}},
        {"5.23.1.7.1.1 ", {}},
        {"5.23.1.7.1.1\n", {}},
        {"5.23.1.7.1.1/x", {}},
        {"0x5.23.1.7.1.1", {}},
        {"a.b.c.d.e.f", {}},
        {"5,23,1,7,1,1", {}},
        // Not six fields.
        {"", {}},
        {"not-a-netid", {}},
        {"5.23.1.7.1", {}},
        {"5.23.1.7.1.", {}},
        {"1.2.3.4.5.6.7", {}},
        {"1.2.3.4.5.6.", {}},
        {"5..1.7.1.1", {}},
        {".5.23.1.7.1", {}},
        {"......", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ZelmNetId id = {{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa}};
        const int result = string_to_zelm_id(c.text, id);
        const std::vector<uint8_t> got(id.b, id.b + sizeof id.b);
        if (c.id.empty()) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(got, std::vector<uint8_t>(6, 0xaa)) << "a refused text changes nothing";
            continue;
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(got, c.id);
    }
}

namespace {

// The certificate name a value gives: its data up to the length found.
std::string certificate_name_of(const reg_cert_value& value)
{
    return std::string(value.val.begin(), value.val.begin() + certificate_name_length(value));
}

} // namespace

TEST(certificate_name_length, data_up_to_the_first_zero_byte_or_the_end)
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
