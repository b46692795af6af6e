// Zelm net ids as text.
#include "zelm_net_id.h"

#include <string.h>

namespace {

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}

// What is wrong with one field, or zelm_net_id_ok with its value.
zelm_net_id_fault check_field(const char* field, size_t length, unsigned& value,
                              const char*& wrong)
{
    if (length == 0)
        return zelm_net_id_field_empty;
    wrong = field;
    while (wrong < field + length && is_ascii_digit(*wrong))
        ++wrong;
    if (wrong < field + length)
        return zelm_net_id_not_digit;
    if (length > 3)
        return zelm_net_id_too_long;
    value = 0;
    for (size_t i = 0; i < length; ++i)
        value = value * 10 + static_cast<unsigned>(field[i] - '0');
    return value > 255 ? zelm_net_id_over_255 : zelm_net_id_ok;
}

} // namespace

bool zelm_read_net_id(const char* text, size_t length, uint8_t net_id[6],
                      zelm_net_id_reading* reading)
{
    zelm_net_id_reading found = {zelm_net_id_ok, 0, text, 0, nullptr};
    uint8_t parsed[6];
    if (length == 0)
        found.fault = zelm_net_id_empty;
    const char* const end = text + length;
    for (const char* field = text; found.fault == zelm_net_id_ok;) {
        const void* dot = memchr(field, '.', static_cast<size_t>(end - field));
        const char* field_end = dot ? static_cast<const char*>(dot) : end;
        ++found.fields;
        found.field = field;
        found.field_length = static_cast<size_t>(field_end - field);
        unsigned value = 0;
        found.fault = check_field(field, found.field_length, value, found.wrong);
        if (found.fault == zelm_net_id_ok && found.fields <= sizeof parsed)
            parsed[found.fields - 1] = static_cast<uint8_t>(value);
        if (!dot)
            break;
        field = field_end + 1;
    }
    if (found.fault == zelm_net_id_ok && found.fields != sizeof parsed)
        found.fault = zelm_net_id_field_count;
    if (reading)
        *reading = found;
    if (found.fault != zelm_net_id_ok)
        return false;
    memcpy(net_id, parsed, sizeof parsed);
    return true;
}
