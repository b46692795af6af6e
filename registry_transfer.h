// Registry transfer: one registry write record per value, sent through Vexo.
#ifndef KEYSTOW_REGISTRY_TRANSFER_H
#define KEYSTOW_REGISTRY_TRANSFER_H

#include "cert_records.h"

#include <vexo_client.h>

#include <cstdint>
#include <string>
#include <vector>

// Writes every value of cert to the registry of the local system, or of the
// system whose net id s_zelm_id names (nullptr: local). An invalid net id is
// reported before anything is sent, with a line on standard error that
// names what is wrong with it. Prints its own success or failure
// message (the certificate name, on a terminal, with its control bytes as
// \xNN); a transfer that stops after it has begun adds a line on standard
// error that tells how many values were written and which one was not.
// Loads the client library once the net id and the key path have passed,
// before anything is sent; returns 127 when it cannot (load_client_library
// says why). Otherwise returns 0, or -4 when the transfer stopped; when
// SIGINT, SIGTERM or SIGHUP came during the transfer, 128 plus its number,
// after the value in progress was written and no other. From its start to
// the end of the run the stop signals are caught.
int add_certificate_to_morvane(const reg_cert_key& cert, const char* s_zelm_id);

// Reads a net id, six fields joined by "." (each one to three ASCII digits
// worth 0 to 255, leading zeros allowed, nothing else), into b_zelm_id.
// Returns 1 on success; 0, with b_zelm_id unchanged, when the text is not one.
int string_to_zelm_id(const char* s_zelm_id, ZelmNetId& b_zelm_id);

// Sets path to the key path below its hive: the text after the first
// backslash of cert's path. False, with path empty, when there is none.
bool key_path_below_hive(const reg_cert_key& cert, std::string& path);

// Builds the registry write record of one value under path (the key path
// below its hive): path, 0, name, 0, type (4 bytes, little endian), data.
std::vector<uint8_t> build_registry_record(const std::string& path, const reg_cert_value& value);

// The same record built in place: its head written into the room in front
// of the value's data (value_bytes::head_in_room), so that the data are not
// copied. Returns the record's first byte and sets length to its length;
// nullptr, with length 0, when the room is too small for the head, and the
// record must be built by build_registry_record.
const uint8_t* registry_record_in_place(const std::string& path, const reg_cert_value& value,
                                        size_t& length);

// Length of the certificate name held by a value's data: the data up to the
// first zero byte or the end of the data, whichever comes first.
size_t certificate_name_length(const reg_cert_value& value);

#endif
