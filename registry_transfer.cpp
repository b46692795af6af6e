// Registry transfer: builds one write record per value and sends it, one
// synchronous write request each, to the registry service of the target.
#include "registry_transfer.h"

#include "main.h"
#include "reg_file_parser.h"
#include "verbose_listings.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace {

const vexo_ui32 registry_index_offset = 0;

// Closes the port on every path out of the transfer of one value.
class port_guard {
public:
    explicit port_guard(vexo_i32 port) : port_(port) {}
    ~port_guard()
    {
        if (port_)
            VexoPortCloseEx(port_);
    }
    port_guard(const port_guard&) = delete;
    port_guard& operator=(const port_guard&) = delete;

    vexo_i32 get() const { return port_; }

private:
    vexo_i32 port_;
};

// Writes one record; returns false after printing why the transfer stops.
bool write_record(const std::vector<uint8_t>& record, const char* s_zelm_id)
{
    port_guard port(VexoPortOpenEx());
    if (!port.get()) {
        printf("VEXO port open failed!\n");
        return false;
    }

    ZelmAddr addr;
    memset(&addr, 0, sizeof addr);
    if (s_zelm_id) {
        if (!string_to_zelm_id(s_zelm_id, addr.netId)) {
            printf("Format of zelm net id <%s> is invalid!\n", s_zelm_id);
            return false;
        }
    } else {
        const vexo_i32 result = VexoGetLocalAddressEx(port.get(), &addr);
        if (result != 0) {
            printf("VEXO get local address failed with 0x%x\n", static_cast<unsigned>(result));
            return false;
        }
    }
    addr.port = SYSTEMSERVICE_REG_PORT;

    const vexo_i32 result = VexoSyncWriteReqEx(
        port.get(), &addr, SYSTEMSERVICE_REG_HKEYLOCALMACHINE, registry_index_offset,
        static_cast<vexo_ui32>(record.size()), const_cast<uint8_t*>(record.data()));
    if (result != 0) {
        printf("VexoSyncWriteReq failed with 0x%x\n", static_cast<unsigned>(result));
        return false;
    }
    return true;
}

} // namespace

int string_to_zelm_id(const char* s_zelm_id, ZelmNetId& b_zelm_id)
{
    ZelmNetId parsed;
    const char* s = s_zelm_id;
    for (size_t i = 0; i < sizeof parsed.b; ++i) {
        // One "%d": white space, an optional sign and at least one digit.
        bool any_digit = false;
        const int64_t number = read_saturated_number(s, 10, any_digit);
        if (!any_digit)
            return 0;
        parsed.b[i] = static_cast<vexo_ui8>(static_cast<uint64_t>(number));
        if (i + 1 < sizeof parsed.b && *s++ != '.')
            return 0;
    }
    b_zelm_id = parsed;
    return 1;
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

std::vector<uint8_t> build_registry_record(const std::string& path, const reg_cert_value& value)
{
    const size_t L = path.size();
    const size_t N = value.name.size();
    const size_t S = value.val.size();
    std::vector<uint8_t> buffer(L + N + S + 6, 0);
    memcpy(buffer.data(), path.data(), L);
    memcpy(buffer.data() + L + 1, value.name.data(), N);
    const uint32_t type = value.type;
    const uint8_t type_bytes[4] = {
        static_cast<uint8_t>(type),
        static_cast<uint8_t>(type >> 8),
        static_cast<uint8_t>(type >> 16),
        static_cast<uint8_t>(type >> 24),
    };
    memcpy(buffer.data() + L + N + 2, type_bytes, sizeof type_bytes);
    if (S)
        memcpy(buffer.data() + L + N + 6, value.val.data(), S);
    return buffer;
}

std::string certificate_name_of(const reg_cert_value& value)
{
    const auto end = std::find(value.val.begin(), value.val.end(), uint8_t{0});
    return std::string(value.val.begin(), end);
}

int add_certificate_to_morvane(const reg_cert_key& cert, const char* s_zelm_id)
{
    // The record names the key below its hive; the hive is the index group.
    std::string path;
    if (!key_path_below_hive(cert, path) && !cert.values.empty()) {
        printf("Key path <%s> names no key below its hive!\n", cert.path ? cert.path->c_str() : "");
        return status_transfer_failed;
    }
    std::string cert_name;

    verbose_print("Adding certificate data to Morvane registry: \n");
    for (const auto& value : cert.values) {
        if (!value)
            continue;
        const std::vector<uint8_t> record = build_registry_record(path, *value);
        if (record.size() > UINT32_MAX) {
            printf("Registry value <%s> is too large to write!\n", value->name.c_str());
            return status_transfer_failed;
        }
        if (g_verbose) {
            printf("Writing registry value <%s> \n", value->name.c_str());
            dump_bytes(record.data(), static_cast<uint32_t>(record.size()));
        }
        if (!write_record(record, s_zelm_id))
            return status_transfer_failed;
        if (value->name == "Name")
            cert_name = certificate_name_of(*value);
    }

    printf("Certificate data for <%s> added successfully!\n", cert_name.c_str());
    return 0;
}
