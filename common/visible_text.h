// Visible text: how keystow and the Vexo simulator show a text that came
// from a file, the command line, the environment or the registry, so that
// none of its bytes can end a line or drive a terminal. C library only, no
// allocation, no lock: the simulator library, which carries no C++ runtime,
// and a signal handler use it as the rest of keystow does.
#ifndef KEYSTOW_VISIBLE_TEXT_H
#define KEYSTOW_VISIBLE_TEXT_H

#include <stddef.h>

// Whether a byte is a control byte, shown as \xNN: below 0x20, or DEL.
inline bool is_control_byte(char c)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// The four characters that show the byte c: \xNN, in lowercase.
void visible_code(char c, char code[4]);

// Where visible text goes: called with each run of bytes shown as they are
// and with each \xNN, in order.
typedef void visible_sink(void* context, const char* piece, size_t length);

// Gives the length bytes of text to sink, each control byte as its \xNN.
void write_visible_to(visible_sink* sink, void* context, const char* text, size_t length);

// A bounded buffer that write_visible_to fills: what does not fit is left
// out, and cut says so.
struct visible_buffer {
    char* data;
    size_t capacity;
    size_t used;
    bool cut;
};
void put_in_visible_buffer(void* buffer, const char* piece, size_t length);

#endif
