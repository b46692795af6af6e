// Fuzz target: the registration-file parser on arbitrary bytes, followed by
// the listing and the building and dumping of every record it would send.
#include "main.h"
#include "reg_file_parser.h"
#include "registry_transfer.h"
#include "verbose_listings.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

FILE* g_null_out = nullptr;

// fmemopen refuses an empty buffer; an empty file reads the same as /dev/null.
FILE* open_input(const uint8_t* data, size_t size)
{
    if (size == 0)
        return fopen("/dev/null", "r");
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Verbose output is part of what is fuzzed, but nobody reads it.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    g_null_out = fopen("/dev/null", "w");
    return 0;
}

// Parses the input into cert with verbose mode on or off; -100 when it cannot
// be opened.
int parse_input(const uint8_t* data, size_t size, bool verbose, reg_cert_key& cert)
{
    g_verbose = verbose;
    FILE* f = open_input(data, size);
    if (!f)
        return -100;
    const int parsed = parse_reg_file(f, cert);
    fclose(f);
    return parsed;
}

bool same_values(const reg_cert_key& a, const reg_cert_key& b)
{
    if ((a.path == nullptr) != (b.path == nullptr) || (a.path && *a.path != *b.path))
        return false;
    if (a.values.size() != b.values.size())
        return false;
    for (auto i = a.values.begin(), j = b.values.begin(); i != a.values.end(); ++i, ++j) {
        if ((*i)->name != (*j)->name || (*i)->type != (*j)->type || (*i)->val != (*j)->val ||
            (*i)->size != (*j)->size)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Verbose mode cuts every byte token on its own, while the quiet mode
    // takes runs of plain two-digit tokens in a faster loop: both must store
    // the same. The first byte chooses the mode of the listing that follows,
    // so both paths of every diagnostic run.
    const bool verbose = size > 0 && (data[0] & 1) != 0;
    reg_cert_key quiet_cert;
    const int quiet = parse_input(data, size, false, quiet_cert);
    reg_cert_key cert;
    const int parsed = parse_input(data, size, true, cert);
    if (parsed != quiet || !same_values(cert, quiet_cert))
        __builtin_trap();
    g_verbose = verbose;
    if (parsed == 0) {
        print_certificate(cert);
        std::string path;
        key_path_below_hive(cert, path);
        for (const auto& value : cert.values) {
            const std::vector<uint8_t> record = build_registry_record(path, *value);
            if (record.size() != path.size() + value->name.size() + value->val.size() + 6)
                __builtin_trap();
            dump_bytes(g_null_out, record.data(), static_cast<uint32_t>(record.size()));
            if (certificate_name_length(*value) > value->val.size())
                __builtin_trap();
        }
    }
    g_verbose = false;
    return 0;
}
