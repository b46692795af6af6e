// Zelm net ids as text: six fields joined by ".", each one to three ASCII
// digits worth 0 to 255 (leading zeros allowed), nothing before, between or
// after them. One reader for keystow's -r and for the simulator's
// VEXO_SIM_NETID, journal and command line, which says what is wrong with a
// text that is no net id. C library only, as the simulator library is.
#ifndef KEYSTOW_ZELM_NET_ID_H
#define KEYSTOW_ZELM_NET_ID_H

#include <stddef.h>
#include <stdint.h>

// What is wrong with a text that is no net id; the first fault from the
// left, a field's faults checked in this order, the count of fields last.
enum zelm_net_id_fault {
    zelm_net_id_ok,
    zelm_net_id_empty,           // the text is empty
    zelm_net_id_field_empty,     // a field is empty
    zelm_net_id_not_digit,       // a field holds a byte that is not a digit
    zelm_net_id_too_long,        // a field has more than three digits
    zelm_net_id_over_255,        // a field is worth more than 255
    zelm_net_id_field_count,     // every field is good, but there are not six
};

// Where the fault is: the field that holds it (its number counts from 1) and,
// for zelm_net_id_not_digit, the byte; for zelm_net_id_field_count, fields
// is the number of fields.
struct zelm_net_id_reading {
    zelm_net_id_fault fault;
    size_t fields;
    const char* field;
    size_t field_length;
    const char* wrong;
};

// Reads the length bytes of text into net_id when they are a net id (net_id
// is left unchanged otherwise) and says in *reading, when it is not null,
// what is wrong with them. True for a net id.
bool zelm_read_net_id(const char* text, size_t length, uint8_t net_id[6],
                      zelm_net_id_reading* reading);

#endif
