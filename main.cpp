// Entry point of keystow: checks the command line and drives the run's stages.
#include "main.h"

#include "cert_records.h"
#include "reg_file_parser.h"
#include "registry_transfer.h"
#include "verbose_listings.h"

#include <cstdarg>
#include <cstring>

bool g_verbose = false;

namespace {

const char usage_text[] = "USAGE: keystow [-v] <reg_file_name> \n -v: verbose output ";

// Closes the registration file when the run ends, on every path.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};

bool starts_with(const char* s, const char* prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

} // namespace

static void print_arg_error(const char* s)
{
    printf("%s\n", s);
    printf("%s\n", usage_text);
}

int check_args(int argc, char* argv[], const char** pp_reg_file, const char** pp_zelm_id)
{
    *pp_reg_file = nullptr;
    *pp_zelm_id = nullptr;
    switch (argc - 1) {
    case 1:
        if (argv[1][0] == '-') {
            print_arg_error("Error: file name missing!");
            return status_arg_error;
        }
        *pp_reg_file = argv[1];
        return 0;
    case 2:
        if (!starts_with(argv[1], "-v")) {
            print_arg_error("Error: invalid parameter ordering!");
            return status_arg_error;
        }
        g_verbose = true;
        *pp_reg_file = argv[2];
        return 0;
    case 3:
        if (!starts_with(argv[1], "-r")) {
            print_arg_error("Error: invalid parameter!");
            return status_arg_error;
        }
        *pp_zelm_id = argv[2];
        *pp_reg_file = argv[3];
        return 0;
    }
    print_arg_error("Error: invalid parameter count!");
    return status_arg_error;
}

FILE* open_reg_file(const char* path_name)
{
    FILE* f = fopen(path_name, "r");
    if (!f)
        perror("Error, couldn't open file");
    return f;
}

void verbose_print(const char* pszFmt, ...)
{
    if (!g_verbose)
        return;

    char szMessage[1024] = {0};
    va_list args;
    va_start(args, pszFmt);
    const int count = vsnprintf(szMessage, sizeof szMessage, pszFmt, args);
    va_end(args);

    if (static_cast<unsigned>(count) < sizeof szMessage)
        printf("%s", szMessage);
    else
        printf("%s \n - Text truncated to %zu characters.", szMessage, sizeof szMessage);
}

int keystow_main(int argc, char* argv[])
{
    const char* file_name = nullptr;
    const char* s_zelm_id = nullptr;
    if (check_args(argc, argv, &file_name, &s_zelm_id) != 0)
        return status_arg_error;

    std::unique_ptr<FILE, file_closer> f(open_reg_file(file_name));
    if (!f) {
        printf("Error opening reg file <%s>! \n", file_name);
        return status_file_error;
    }

    reg_cert_key cert;
    const int parsed = parse_reg_file(f.get(), cert);
    if (parsed == status_file_error) {
        printf("Error reading reg file <%s>! \n", file_name);
        return status_file_error;
    }
    if (parsed != 0)
        return parsed;
    f.reset();

    print_certificate(cert);
    return add_certificate_to_morvane(cert, s_zelm_id);
}

#ifndef KEYSTOW_NO_ENTRY_POINT
int main(int argc, char* argv[])
{
    return keystow_main(argc, argv);
}
#endif
