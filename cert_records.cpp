// The certificate key and value records.
#include "cert_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/mman.h>

// Holds the parsed key and its values in memory, with the helpers that put them in stored form.
// The copying constructors hand over to init, which sets name, bytes, type and size together,
// while the moving one sets them itself. The size is kept beside the bytes, so a change to one
// must be matched in the other.
reg_cert_value::reg_cert_value(const char* new_name, uint32_t new_type, const uint8_t* new_val,
                               size_t new_size)
{
    init(new_name, new_type, new_val, new_size);
}

reg_cert_value::reg_cert_value(const char* new_name, uint32_t new_type, uint32_t new_val)
{
    uint8_t bytes[4];
    put_le32(bytes, new_val);
    init(new_name, new_type, bytes, sizeof bytes);
}

reg_cert_value::reg_cert_value(const char* new_name, uint32_t new_type, const char* new_val,
                               size_t new_size)
{
    init(new_name, new_type, reinterpret_cast<const uint8_t*>(new_val), new_size);
}

reg_cert_value::reg_cert_value(const char* new_name, uint32_t new_type,
                               std::vector<uint8_t>&& new_val, size_t room)
    : name(new_name), val(std::move(new_val), room), type(new_type), size(val.size())
{
}

void reg_cert_value::init(const char* new_name, uint32_t new_type, const uint8_t* new_val,
                          size_t new_size)
{
    name = new_name;
    val.assign(new_val, new_size);
    type = new_type;
    size = new_size;
}

value_bytes::value_bytes(std::vector<uint8_t>&& block, size_t room)
    : block_(std::move(block)), room_(room <= block_.size() ? room : block_.size())
{
}

void value_bytes::assign(const uint8_t* bytes, size_t count)
{
    block_.assign(bytes, bytes + count);
    room_ = 0;
}

uint8_t* value_bytes::head_in_room(size_t head_length) const
{
    if (head_length > room_)
        return nullptr;
    return block_.data() + (room_ - head_length);
}

bool operator==(const value_bytes& a, const value_bytes& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator!=(const value_bytes& a, const value_bytes& b)
{
    return !(a == b);
}

bool operator==(const value_bytes& a, const std::vector<uint8_t>& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator!=(const value_bytes& a, const std::vector<uint8_t>& b)
{
    return !(a == b);
}

void reg_cert_key::init_path(const char* new_path)
{
    path = std::make_unique<std::string>(new_path);
    erase_wow6432_node(*path);
}

size_t reg_cert_key::size() const
{
    size_t total = 0;
    for (const auto& value : values)
        total += value->get_size();
    return total;
}

void advise_huge_pages(const void* data, size_t capacity)
{
#ifdef MADV_HUGEPAGE
    const uintptr_t huge_page = uintptr_t{2} << 20;
    if (capacity < 4 * huge_page)
        return;
    // Only whole huge pages inside the buffer; nothing around it is touched.
    const auto begin = reinterpret_cast<uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB. A buffer of 8 MiB at 0x201000 gives 0x400000
    // to 0xa00000, three whole huge pages.
    const uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t last = (begin + capacity) & ~(huge_page - 1);
    if (first < last)
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)capacity;
#endif
}

void put_le32(uint8_t out[4], uint32_t value)
{
    // 0x12345678 becomes 78 56 34 12, whatever the byte order of the machine.
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void erase_wow6432_node(std::string& mainStr)
{
    static const char wow6432_node[] = "\\WOW6432Node";
    const size_t at = mainStr.find(wow6432_node);
    // sizeof counts the closing zero byte, so one less is erased: SOFTWARE\WOW6432Node\Morvane
    // becomes SOFTWARE\Morvane.
    if (at != std::string::npos)
        mainStr.erase(at, sizeof wow6432_node - 1);
}

const char* reg_type_label(uint32_t type)
{
    switch (type) {
    case reg_type_string:
        return "SZ";
    case reg_type_binary:
        return "BIN";
    case reg_type_dword:
        return "DW";
    }
    return "?";
}
