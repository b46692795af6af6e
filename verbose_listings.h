// Verbose listings: the parsed certificate, and byte dumps of outgoing records.
#ifndef KEYSTOW_VERBOSE_LISTINGS_H
#define KEYSTOW_VERBOSE_LISTINGS_H

#include "cert_records.h"

#include <cstdint>
#include <cstdio>

// Lists the key path and every value of cert, through verbose_print.
void print_certificate(const reg_cert_key& cert);

// Prints len bytes as rows of 16: row number, hexadecimal, then characters.
void dump_bytes(const uint8_t* data, uint32_t len);
// The same, into any stream.
void dump_bytes(FILE* out, const uint8_t* data, uint32_t len);

#endif
