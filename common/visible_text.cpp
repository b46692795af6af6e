// Visible text: control bytes as \xNN.
#include "visible_text.h"

#include <string.h>

void visible_code(char c, char code[4])
{
    static const char hex_digits[] = "0123456789abcdef";
    const unsigned char byte = static_cast<unsigned char>(c);
    code[0] = '\\';
    code[1] = 'x';
    code[2] = hex_digits[byte >> 4];
    code[3] = hex_digits[byte & 0x0f];
}

void write_visible_to(visible_sink* sink, void* context, const char* text, size_t length)
{
    size_t from = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!is_control_byte(text[i]))
            continue;
        if (i > from)
            sink(context, text + from, i - from);
        char code[4];
        visible_code(text[i], code);
        sink(context, code, sizeof code);
        from = i + 1;
    }
    if (length > from)
        sink(context, text + from, length - from);
}

void put_in_visible_buffer(void* buffer, const char* piece, size_t length)
{
    visible_buffer& out = *static_cast<visible_buffer*>(buffer);
    const size_t room = out.capacity - out.used;
    const size_t n = length < room ? length : room;
    memcpy(out.data + out.used, piece, n);
    out.used += n;
    out.cut = out.cut || n < length;
}
