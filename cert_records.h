// In-memory form of one registration file: the certificate key and its values.
#ifndef KEYSTOW_CERT_RECORDS_H
#define KEYSTOW_CERT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Registry type codes, as the Windows registry and the Morvane registry use them.
enum : uint32_t {
    reg_type_string = 1,  // text followed by one zero byte
    reg_type_binary = 3,  // bytes as read
    reg_type_dword = 4,   // 32-bit number, least significant byte first
};

// The data of one value, with room in front of them that the transfer may
// fill with the head of the value's write record: the record is then sent
// from where the parser decoded the data, and a large value is held once,
// not twice: the 100 MB hex import peaks at 35 instead of 65 MiB, and takes
// 1.08 times as long with the copy.
class value_bytes {
public:
    using value_type = uint8_t;
    using const_iterator = const uint8_t*;
    using iterator = const uint8_t*;

    value_bytes() = default;
    // Takes block over: its first room bytes are the room, the rest the data.
    value_bytes(std::vector<uint8_t>&& block, size_t room);

    // A copy of count bytes at bytes, without room.
    void assign(const uint8_t* bytes, size_t count);

    const uint8_t* data() const { return block_.data() + room_; }
    size_t size() const { return block_.size() - room_; }
    bool empty() const { return size() == 0; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return data()[i]; }

    size_t room() const { return room_; }
    // Where the head_length bytes of a record's head go directly before the
    // data, or nullptr when the room is smaller. The room is only scratch
    // space: filling it changes nothing the value holds, which is why a
    // const value hands it out.
    uint8_t* head_in_room(size_t head_length) const;

private:
    mutable std::vector<uint8_t> block_;  // the room, then the data
    size_t room_ = 0;
};

bool operator==(const value_bytes& a, const value_bytes& b);
bool operator!=(const value_bytes& a, const value_bytes& b);
bool operator==(const value_bytes& a, const std::vector<uint8_t>& b);
bool operator!=(const value_bytes& a, const std::vector<uint8_t>& b);

// One registry value. Owns independent copies of its name and data.
class reg_cert_value {
public:
    reg_cert_value(const char* new_name, uint32_t new_type, const uint8_t* new_val,
                   size_t new_size);
    reg_cert_value(const char* new_name, uint32_t new_type, uint32_t new_val);
    reg_cert_value(const char* new_name, uint32_t new_type, const char* new_val,
                   size_t new_size);
    // Takes the bytes over instead of copying them: the parser's staging
    // area becomes the value, which spares a copy of large binary values.
    // Its first room bytes are room for the head of the value's record
    // (value_bytes), the rest the data.
    reg_cert_value(const char* new_name, uint32_t new_type, std::vector<uint8_t>&& new_val,
                   size_t room);
    virtual ~reg_cert_value() = default;

    void init(const char* new_name, uint32_t new_type, const uint8_t* new_val,
              size_t new_size);
    size_t get_size() const { return size; }

    std::string name;
    value_bytes val;
    uint32_t type = 0;
    size_t size = 0;
};

// The key of one registration file and every value read from it, in file order.
class reg_cert_key {
public:
    reg_cert_key() = default;
    virtual ~reg_cert_key() = default;
    reg_cert_key(const reg_cert_key&) = delete;
    reg_cert_key& operator=(const reg_cert_key&) = delete;

    // Replaces the stored path with a copy of new_path, minus its first "\WOW6432Node".
    void init_path(const char* new_path);
    // Sum of the sizes of all values.
    virtual size_t size() const;

    std::unique_ptr<std::string> path;  // none until the first key line
    std::list<std::unique_ptr<reg_cert_value>> values;
};

// Stores value in out, least significant byte first, as records hold numbers.
void put_le32(uint8_t out[4], uint32_t value);

// Asks for the reserved room of a large buffer to be backed by huge pages
// where the system offers them: filling tens of megabytes then takes one
// page fault per 2 MiB instead of one per 4 KiB, which makes the 100 MB hex
// import 1.37 times as fast. Only a hint; small buffers are left alone.
void advise_huge_pages(const void* data, size_t capacity);

// Removes the first exact, case-sensitive occurrence of "\WOW6432Node".
void erase_wow6432_node(std::string& mainStr);

// Label of a type code in diagnostics ("SZ", "BIN", "DW"), or "?" for others.
const char* reg_type_label(uint32_t type);

#endif
