// Writes the registration files of the whole-process benchmark:
//
//   keystow-bench-inputs cert FILE           typical certificate key
//   keystow-bench-inputs hex FILE SIZE       one binary value, a file of about SIZE bytes
//   keystow-bench-inputs values FILE COUNT   COUNT values of all three types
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
    fprintf(stderr, "usage: keystow-bench-inputs cert FILE | hex FILE SIZE | values FILE COUNT\n");
    return 2;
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
