// Registry transfer: builds one write record per value and sends it, one
// synchronous write request each, to the registry service of the target.
#include "registry_transfer.h"

#include "client_library.h"
#include "hints.h"
#include "run_common.h"
#include "stop_signals.h"
#include "verbose_listings.h"
#include "zelm_net_id.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include <unistd.h>

namespace {

// Closes the port on every path out of the transfer of one value.
class port_guard {
public:
    explicit port_guard(vexo_i32 port) : port_(port) {}
    ~port_guard()
    {
        if (port_)
            g_vexo_client.VexoPortCloseEx(port_);
    }
    port_guard(const port_guard&) = delete;
    port_guard& operator=(const port_guard&) = delete;

    vexo_i32 get() const { return port_; }

private:
    vexo_i32 port_;
};

// Writes one record, length bytes at record, to the system b_zelm_id names
// (nullptr: the local one); returns false after printing why the transfer
// stops.
bool write_record(const uint8_t* record, size_t length, const ZelmNetId* b_zelm_id)
{
    port_guard port(g_vexo_client.VexoPortOpenEx());
    if (!port.get()) {
        printf("VEXO port open failed!\n");
        return false;
    }

    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    if (b_zelm_id) {
        addr.netId = *b_zelm_id;
    } else {
        const vexo_i32 result = g_vexo_client.VexoGetLocalAddressEx(port.get(), &addr);
        if (result != 0) {
            printf("VEXO get local address failed with 0x%x\n", static_cast<unsigned>(result));
            return false;
        }
    }
    addr.port = SYSTEMSERVICE_REG_PORT;

    const vexo_i32 result = g_vexo_client.VexoSyncWriteReqEx(
        port.get(), &addr, SYSTEMSERVICE_REG_HKEYLOCALMACHINE, SYSTEMSERVICE_REG_INDEX_OFFSET,
        static_cast<vexo_ui32>(length), const_cast<uint8_t*>(record));
    if (result != 0) {
        printf("VexoSyncWriteReq failed with 0x%x\n", static_cast<unsigned>(result));
        return false;
    }
    return true;
}

} // namespace

int string_to_zelm_id(const char* s_zelm_id, ZelmNetId& b_zelm_id)
{
    return zelm_read_net_id(s_zelm_id, strlen(s_zelm_id), b_zelm_id.b, nullptr) ? 1 : 0;
}

bool key_path_below_hive(const reg_cert_key& cert, std::string& path)
{
    path.clear();
    if (!cert.path)
        return false;
    const size_t backslash = cert.path->find('\\');
    if (backslash == std::string::npos)
        return false;
    path = cert.path->substr(backslash + 1);
    return true;
}

namespace {

// Length of a record's head: path, 0, name, 0, type.
size_t record_head_length(const std::string& path, const reg_cert_value& value)
{
    return path.size() + 1 + value.name.size() + 1 + 4;
}

// Writes the head of value's record under path at out, which has room for
// record_head_length bytes.
void put_record_head(uint8_t* out, const std::string& path, const reg_cert_value& value)
{
    memcpy(out, path.data(), path.size());
    out += path.size();
    *out++ = 0;
    memcpy(out, value.name.data(), value.name.size());
    out += value.name.size();
    *out++ = 0;
    put_le32(out, value.type);
}

} // namespace

std::vector<uint8_t> build_registry_record(const std::string& path, const reg_cert_value& value)
{
    const size_t head = record_head_length(path, value);
    // The data are appended to the head instead of zero-filled first: they
    // are then written to the record's memory once, not twice.
    std::vector<uint8_t> buffer;
    buffer.reserve(head + value.val.size());
    advise_huge_pages(buffer.data(), buffer.capacity());
    buffer.resize(head);
    put_record_head(buffer.data(), path, value);
    buffer.insert(buffer.end(), value.val.begin(), value.val.end());
    return buffer;
}

const uint8_t* registry_record_in_place(const std::string& path, const reg_cert_value& value,
                                        size_t& length)
{
    const size_t head = record_head_length(path, value);
    uint8_t* const start = value.val.head_in_room(head);
    if (!start) {
        length = 0;
        return nullptr;
    }
    put_record_head(start, path, value);
    length = head + value.val.size();
    return start;
}

size_t certificate_name_length(const reg_cert_value& value)
{
    const auto end = std::find(value.val.begin(), value.val.end(), uint8_t{0});
    return static_cast<size_t>(end - value.val.begin());
}

namespace {

// Builds and sends the record of one value; false after printing why the
// transfer stops. The record is built in the room in front of the value's
// data where the parser left enough (a large binary value read under the
// path it is written under, or a longer one), else as a copy. A copy that cannot be
// held in memory stops the transfer like a refused write: the values sent
// before stay written.
bool send_value(const std::string& path, const reg_cert_value& value, const ZelmNetId* b_zelm_id)
{
    size_t length = 0;
    const uint8_t* record = registry_record_in_place(path, value, length);
    std::vector<uint8_t> copy;
    if (!record) {
        try {
            copy = build_registry_record(path, value);
        } catch (const std::bad_alloc&) {
            printf("Registry value <%s> is too large to write!\n", value.name.c_str());
            return false;
        }
        record = copy.data();
        length = copy.size();
    }
    if (length > UINT32_MAX) {
        printf("Registry value <%s> is too large to write!\n", value.name.c_str());
        return false;
    }
    if (g_verbose) {
        printf("Writing registry value <%s> \n", value.name.c_str());
        dump_bytes(record, static_cast<uint32_t>(length));
        // What the client library says on standard error about this write
        // then follows its dump in a log of both streams.
        fflush(stdout);
    }
    note_write_in_progress();
    return write_record(record, length, b_zelm_id);
}

// The record names the key below its hive, the hive being the index group;
// false, said, when the key path has none and there are values to write.
bool has_key_below_hive(const reg_cert_key& cert, std::string& path)
{
    if (cert.values.empty() || key_path_below_hive(cert, path))
        return true;
    printf("Key path <%s> names no key below its hive!\n", cert.path ? cert.path->c_str() : "");
    return false;
}

// Sends every value in list order and keeps in name_value the last "Name"
// written; returns 0, or the status that a stop ends the run with.
int send_values(const reg_cert_key& cert, const std::string& path, const ZelmNetId* target,
                const reg_cert_value*& name_value)
{
    size_t written = 0;
    if (!cert.values.empty())
        note_between_writes(0, cert.values.size(), &cert.values.front()->name);
    for (auto value = cert.values.begin(); value != cert.values.end(); ++value) {
        if (const int signal_number = g_stop_signal) {
            print_stopped_transfer(written, cert.values.size(), (*value)->name);
            return status_signal_base + signal_number;
        }
        if (!send_value(path, **value, target)) {
            print_stopped_transfer(written, cert.values.size(), (*value)->name);
            return status_at_end(status_transfer_failed);
        }
        ++written;
        if ((*value)->name == "Name")
            name_value = value->get();
        // Between this write and the next from the moment this one is done,
        // so that a second signal that comes now still says how far it got.
        const auto next = std::next(value);
        if (next != cert.values.end())
            note_between_writes(written, cert.values.size(), &(*next)->name);
    }
    return 0;
}

// The certificate name is printed from the value itself, never copied.
// To a terminal its control bytes are shown as \xNN, as the lines on
// standard error show names, so that none drives the terminal; to a pipe or
// a file the name goes byte for byte.
void print_success(const reg_cert_value* name_value)
{
    printf("Certificate data for <");
    if (name_value) {
        const auto* name = reinterpret_cast<const char*>(name_value->val.data());
        const size_t length = certificate_name_length(*name_value);
        if (isatty(STDOUT_FILENO))
            print_visible(stdout, name, length);
        else
            fwrite(name, 1, length, stdout);
    }
    printf("> added successfully!\n");
}

} // namespace

int add_certificate_to_morvane(const reg_cert_key& cert, const char* s_zelm_id)
{
    // A mistyped net id must reach no system at all, even with nothing to write.
    ZelmNetId b_zelm_id;
    if (s_zelm_id && !string_to_zelm_id(s_zelm_id, b_zelm_id)) {
        printf("Format of zelm net id <%s> is invalid!\n", s_zelm_id);
        print_net_id_hint(s_zelm_id);
        return status_transfer_failed;
    }
    std::string path;
    if (!has_key_below_hive(cert, path))
        return status_transfer_failed;
    if (!load_client_library())
        return status_no_client_library;
    verbose_print("Adding certificate data to Morvane registry: \n");
    // From here a stop signal lets the value in progress finish; what was
    // printed so far goes out before the line that the signal writes.
    fflush(stdout);
    catch_stop_signals_until_exit();
    const reg_cert_value* name_value = nullptr;
    if (const int stopped = send_values(cert, path, s_zelm_id ? &b_zelm_id : nullptr, name_value))
        return stopped;
    print_success(name_value);
    // A signal during the last value had nothing left to stop; it still ends the run.
    return status_at_end(status_ok);
}
