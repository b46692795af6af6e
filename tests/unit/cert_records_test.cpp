// Tests of the certificate key and value records.
#include "cert_records.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using keystow_test::dw;
using keystow_test::sz;
using keystow_test::value_form;
using keystow_test::values_of;

// The function edits its argument in place and the outcome is read from the same string. Each pair
// shows what one call leaves: "\\WOW6432Node" becomes empty because the whole text is the match,
// while "A\\WOW6432Nod" stays because its last letter is missing.
TEST(erase_wow6432_node, removes_only_the_first_exact_match)
{
    struct test_case {
        const char* in;
        const char* out;
    };
    static const test_case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example\\Certificates",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates"},
        // Case-sensitive: other spellings stay.
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\Example",
         "HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\Example"},
        {"A\\Wow6432Node\\B", "A\\Wow6432Node\\B"},
        // Only the first occurrence goes.
        {"A\\WOW6432Node\\B\\WOW6432Node\\C", "A\\B\\WOW6432Node\\C"},
        // The 12 characters go even inside a longer name.
        {"A\\WOW6432NodeX\\B", "AX\\B"},
        // The backslash is part of the match.
        {"WOW6432Node\\A", "WOW6432Node\\A"},
        {"A/WOW6432Node", "A/WOW6432Node"},
        {"\\WOW6432Node", ""},
        {"A\\WOW6432Nod", "A\\WOW6432Nod"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // The call needs a string it can change, so each case works on its own copy and the table
        // stays constant.
        std::string s = c.in;
        erase_wow6432_node(s);
        EXPECT_EQ(s, c.out);
    }
}

// 258 is 0x0102, so the stored bytes are 02 01 00 00 whatever the byte order of the host. The type
// is compared with the plain number 4, so a changed constant would show up here.
TEST(reg_cert_value, number_value_holds_four_bytes_least_significant_first)
{
    const reg_cert_value value("Flags", reg_type_dword, uint32_t{258});
    EXPECT_EQ(value.name, "Flags");
    EXPECT_EQ(value.type, 4u);
    EXPECT_EQ(value.val, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00}));
    EXPECT_EQ(value.size, 4u);
    EXPECT_EQ(value.get_size(), 4u);

    // A number with its top bit set must keep all four bytes: 0xfffffffe is stored as fe ff ff ff.
    const reg_cert_value max("Max", reg_type_dword, uint32_t{0xfffffffe});
    EXPECT_EQ(max.val, (std::vector<uint8_t>{0xfe, 0xff, 0xff, 0xff}));
}

// The caller's size counts the terminating zero: strlen gives 3 for "abc", the call passes 4, and
// the fourth stored byte is 00.
TEST(reg_cert_value, string_value_copies_the_text_and_the_given_size)
{
    char text[] = "abc";
    char name[] = "Name";
    const reg_cert_value value(name, reg_type_string, text, strlen(text) + 1);
    // Independent copies: the caller's buffers may change afterwards.
    text[0] = 'X';
    name[0] = 'X';
    EXPECT_EQ(value.name, "Name");
    EXPECT_EQ(value.type, 1u);
    EXPECT_EQ(value.val, (std::vector<uint8_t>{0x61, 0x62, 0x63, 0x00}));
    EXPECT_EQ(value.get_size(), 4u);
}

// The array has five bytes but the call passes 4, so 0xaa must not appear in the value. The zero
// at index 1 must not end the copy either, as it would if the data were treated as text.
TEST(reg_cert_value, binary_value_copies_exactly_size_bytes)
{
    uint8_t data[] = {0x30, 0x00, 0x82, 0xff, 0xaa};
    const reg_cert_value value("Cert", reg_type_binary, data, 4);
    data[0] = 0;
    EXPECT_EQ(value.type, 3u);
    EXPECT_EQ(value.val, (std::vector<uint8_t>{0x30, 0x00, 0x82, 0xff}));
    EXPECT_EQ(value.get_size(), 4u);
}

TEST(reg_cert_value, binary_value_takes_over_the_bytes_after_its_room)
{
    std::vector<uint8_t> block = {0xee, 0xee, 0x30, 0x00, 0x82};
    const uint8_t* const first = block.data();
    const reg_cert_value value("Cert", reg_type_binary, std::move(block), 2);
    EXPECT_EQ(value.name, "Cert");
    EXPECT_EQ(value.type, 3u);
    EXPECT_EQ(value.val, (std::vector<uint8_t>{0x30, 0x00, 0x82}));
    EXPECT_EQ(value.get_size(), 3u);
    EXPECT_EQ(value.size, 3u);
    EXPECT_EQ(value.val.room(), 2u);
    EXPECT_EQ(value.val.data(), first + 2) << "taken over, not copied";

    const reg_cert_value empty("E", reg_type_binary, std::vector<uint8_t>(), 0);
    EXPECT_TRUE(empty.val.empty());
    EXPECT_EQ(empty.get_size(), 0u);
    // Room beyond the block is no room: everything is room, nothing data.
    const reg_cert_value only_room("R", reg_type_binary, std::vector<uint8_t>(3), 7);
    EXPECT_EQ(only_room.val.room(), 3u);
    EXPECT_EQ(only_room.get_size(), 0u);
}

TEST(value_bytes, head_goes_directly_before_the_data_and_changes_none_of_them)
{
    const reg_cert_value value("C", reg_type_binary, std::vector<uint8_t>{0, 0, 0, 0, 7, 8}, 4);
    for (size_t head = 0; head <= 4; ++head) {
        SCOPED_TRACE(head);
        uint8_t* const at = value.val.head_in_room(head);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at + head, value.val.data());
        memset(at, 0xab, head);
        EXPECT_EQ(value.val, (std::vector<uint8_t>{7, 8}));
    }
    EXPECT_EQ(value.val.head_in_room(5), nullptr);
    // Copied data have no room.
    const uint8_t data[] = {1};
    const reg_cert_value copied("D", reg_type_binary, data, sizeof data);
    EXPECT_EQ(copied.val.room(), 0u);
    EXPECT_NE(copied.val.head_in_room(0), nullptr);
    EXPECT_EQ(copied.val.head_in_room(1), nullptr);
}

TEST(reg_cert_value, init_replaces_every_field)
{
    reg_cert_value value("Old", reg_type_dword, uint32_t{1});
    const uint8_t data[] = {1, 2, 3, 4, 5, 6};
    value.init("New", reg_type_binary, data, sizeof data);
    EXPECT_EQ(value.name, "New");
    EXPECT_EQ(value.type, 3u);
    EXPECT_EQ(value.val, std::vector<uint8_t>(data, data + sizeof data));
    EXPECT_EQ(value.get_size(), 6u);

    // Bytes taken over with room are replaced by a copy without room.
    reg_cert_value roomed("Old", reg_type_binary, std::vector<uint8_t>{0, 0, 9}, 2);
    roomed.init("New", reg_type_binary, data, sizeof data);
    EXPECT_EQ(roomed.val, std::vector<uint8_t>(data, data + sizeof data));
    EXPECT_EQ(roomed.val.room(), 0u);
    EXPECT_EQ(roomed.get_size(), 6u);
}

// Until init_path is called the path is null rather than an empty string, so code that reads a key
// has to test the pointer before it dereferences it.
TEST(reg_cert_key, starts_without_path_or_values)
{
    const reg_cert_key key;
    EXPECT_EQ(key.path, nullptr);
    EXPECT_TRUE(key.values.empty());
    EXPECT_EQ(key.size(), 0u);
}

// Changing the caller's buffer after the call must not reach the key. The first letter is
// overwritten with X, yet the stored path still begins with H.
TEST(reg_cert_key, init_path_stores_a_copy_without_wow6432_node)
{
    reg_cert_key key;
    char path[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Example\\Certificates";
    key.init_path(path);
    path[0] = 'X';
    ASSERT_NE(key.path, nullptr);
    EXPECT_EQ(*key.path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Example\\Certificates");
}

// One value is added before the second call and one after it. Both must be there in that order,
// under the second path only, which also loses its WOW6432Node part.
TEST(reg_cert_key, second_init_path_replaces_the_path_and_keeps_the_values)
{
    reg_cert_key key;
    key.init_path("HKEY_LOCAL_MACHINE\\First");
    key.values.push_back(std::make_unique<reg_cert_value>("A", reg_type_string, "x", 2));
    key.init_path("HKEY_LOCAL_MACHINE\\WOW6432Node\\Second");
    key.values.push_back(std::make_unique<reg_cert_value>("B", reg_type_dword, uint32_t{7}));

    ASSERT_NE(key.path, nullptr);
    EXPECT_EQ(*key.path, "HKEY_LOCAL_MACHINE\\Second");
    EXPECT_EQ(values_of(key), (std::vector<value_form>{sz("A", "x"), dw("B", 7)}));
}

// Only value data counts: 4 bytes for the number and 4 for "abc" with its zero give 8, and 3000
// more give 3008. The names N, S and B add nothing.
TEST(reg_cert_key, size_sums_the_sizes_of_all_values)
{
    reg_cert_key key;
    key.values.push_back(std::make_unique<reg_cert_value>("N", reg_type_dword, uint32_t{258}));
    key.values.push_back(std::make_unique<reg_cert_value>("S", reg_type_string, "abc", 4));
    EXPECT_EQ(key.size(), 8u);

    const uint8_t data[3000] = {};
    key.values.push_back(std::make_unique<reg_cert_value>("B", reg_type_binary, data, sizeof data));
    EXPECT_EQ(key.size(), 3008u);
}
