// Writes the registration files of the whole-process benchmark:
//
//   keystow-bench-inputs cert FILE           typical certificate key
//   keystow-bench-inputs hex FILE SIZE       one binary value, a file of about SIZE bytes
//   keystow-bench-inputs values FILE COUNT   COUNT values of all three types
//   keystow-bench-inputs hive FILE           an empty registry hive, for hivexregedit --merge
//
// For hex, prints the number of bytes the value decodes to.
#include "reg_file_gen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    fprintf(stderr,
            "usage: keystow-bench-inputs cert FILE | hex FILE SIZE | values FILE COUNT | hive FILE\n");
    return 2;
}

// A registry hive file being laid out: little-endian fields at fixed offsets.
class hive_image {
public:
    explicit hive_image(size_t size) : bytes_(size, '\0') {}

    void put16(size_t at, uint16_t v) { put(at, v, 2); }
    void put32(size_t at, uint32_t v) { put(at, v, 4); }
    void put_bytes(size_t at, const std::string& text) { bytes_.replace(at, text.size(), text); }
    uint32_t get32(size_t at) const
    {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes_[at + i])) << (8 * i);
        return v;
    }
    const std::string& bytes() const { return bytes_; }

private:
    void put(size_t at, uint32_t v, size_t width)
    {
        for (size_t i = 0; i < width; ++i)
            bytes_[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
    }

    std::string bytes_;
};

// The smallest hive that hivexregedit merges into: a 4 KiB base block, then
// one 4 KiB bin that holds the root key (ROOT, without subkeys or values),
// the security descriptor the root key must name, and one free cell for the
// rest. Offsets of cells count from the start of the first bin. The base
// block ends with the XOR of its first 127 32-bit words.
std::string empty_hive()
{
    const size_t block = 0x1000;
    const uint32_t none = 0xffffffff;
    const std::string root_name = "ROOT";
    hive_image hive(2 * block);

    hive.put_bytes(0x00, "regf");
    hive.put32(0x04, 1);       // primary sequence number
    hive.put32(0x08, 1);       // secondary, equal: the hive is consistent
    hive.put32(0x14, 1);       // format version 1.3
    hive.put32(0x18, 3);
    hive.put32(0x20, 1);       // direct memory load
    const size_t root_cell = 0x20;
    hive.put32(0x24, root_cell);
    hive.put32(0x28, block);   // size of the bins
    hive.put32(0x2c, 1);       // clustering factor
    for (size_t i = 0; i < root_name.size(); ++i)
        hive.put16(0x30 + 2 * i, static_cast<uint8_t>(root_name[i]));  // file name, UTF-16LE
    uint32_t checksum = 0;
    for (size_t at = 0; at < 0x1fc; at += 4)
        checksum ^= hive.get32(at);
    hive.put32(0x1fc, checksum);

    const size_t bin = block;
    hive.put_bytes(bin, "hbin");
    hive.put32(bin + 0x04, 0);      // offset of this bin
    hive.put32(bin + 0x08, block);  // its size

    // A cell is its size (negative while in use) and its payload, padded to
    // a multiple of 8 bytes.
    auto cell_size = [](size_t payload) { return (payload + 4 + 7) & ~size_t{7}; };

    const size_t key_payload = 76 + root_name.size();
    const size_t security_cell = root_cell + cell_size(key_payload);
    size_t at = bin + root_cell;
    hive.put32(at, static_cast<uint32_t>(-static_cast<int32_t>(cell_size(key_payload))));
    at += 4;
    hive.put_bytes(at, "nk");
    hive.put16(at + 0x02, 0x2c);     // root entry, not deletable, ASCII name
    hive.put32(at + 0x10, none);     // no parent
    hive.put32(at + 0x1c, none);     // no subkey lists
    hive.put32(at + 0x20, none);
    hive.put32(at + 0x28, none);     // no value list
    hive.put32(at + 0x2c, security_cell);
    hive.put32(at + 0x30, none);     // no class name
    hive.put16(at + 0x48, static_cast<uint16_t>(root_name.size()));
    hive.put_bytes(at + 0x4c, root_name);

    // Self-relative, with an empty DACL; owner and group Administrators
    // (S-1-5-32-544).
    std::string sid(16, '\0');
    sid[0] = 1;  // revision
    sid[1] = 2;  // two subauthorities
    sid[7] = 5;  // NT authority
    sid[8] = 32;
    sid[12] = static_cast<char>(544 & 0xff);
    sid[13] = static_cast<char>(544 >> 8);
    const size_t descriptor_size = 20 + 8 + 2 * sid.size();
    const size_t security_payload = 20 + descriptor_size;
    at = bin + security_cell;
    hive.put32(at, static_cast<uint32_t>(-static_cast<int32_t>(cell_size(security_payload))));
    at += 4;
    hive.put_bytes(at, "sk");
    hive.put32(at + 0x04, security_cell);  // the only descriptor: its own neighbours
    hive.put32(at + 0x08, security_cell);
    hive.put32(at + 0x0c, 1);              // one key refers to it
    hive.put32(at + 0x10, descriptor_size);
    const size_t descriptor = at + 0x14;
    hive.put16(descriptor + 0x00, 1);       // revision
    hive.put16(descriptor + 0x02, 0x8004);  // self-relative, DACL present
    hive.put32(descriptor + 0x04, 28);      // owner
    hive.put32(descriptor + 0x08, 28 + sid.size());  // group
    hive.put32(descriptor + 0x10, 20);      // DACL
    hive.put16(descriptor + 20, 2);         // ACL revision
    hive.put16(descriptor + 22, 8);         // ACL size, no entries
    hive.put_bytes(descriptor + 28, sid);
    hive.put_bytes(descriptor + 28 + sid.size(), sid);

    const size_t free_cell = security_cell + cell_size(security_payload);
    hive.put32(bin + free_cell, static_cast<uint32_t>(block - free_cell));
    return hive.bytes();
}

bool parse_count(const char* text, size_t& count)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(text, &end, 10);
    if (errno || end == text || *end || n == 0)
        return false;
    count = static_cast<size_t>(n);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3)
        return usage();
    const std::string kind = argv[1];
    std::string text;
    size_t data_bytes = 0;
    size_t n = 0;
    if (kind == "cert" && argc == 3) {
        text = bench_gen::typical_certificate();
    } else if (kind == "hex" && argc == 4 && parse_count(argv[3], n)) {
        data_bytes = bench_gen::binary_value_bytes_for(n);
        text = bench_gen::single_binary_value(data_bytes);
    } else if (kind == "values" && argc == 4 && parse_count(argv[3], n)) {
        text = bench_gen::many_values(n, bench_gen::value_mix::all_types);
    } else if (kind == "hive" && argc == 3) {
        text = empty_hive();
    } else {
        return usage();
    }

    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        return 1;
    }
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    if (fclose(out) != 0 || !written) {
        perror(argv[2]);
        return 1;
    }
    if (data_bytes)
        printf("%zu\n", data_bytes);
    return 0;
}
