// In-process benchmarks: the parser on hex-heavy and string-heavy files,
// record building, the byte dump, the transfer through the Vexo client
// library, and whole runs of keystow_main without the process around them.
//
// keystow prints on standard output, so the benchmark moves its own report to
// a duplicate of the original descriptor and sends descriptor 1 to /dev/null.
// The simulator's state goes to a temporary directory removed at the end.
#include "main.h"
#include "reg_file_gen.h"
#include "reg_file_parser.h"
#include "registry_transfer.h"
#include "verbose_listings.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const size_t parse_file_size = 4u << 20;

std::string g_state_dir;  // VEXO_SIM_DIR of this process
std::string g_cert_file;  // typical certificate, on disk for keystow_main

const std::string& hex_file_text()
{
    static const std::string text = bench_gen::single_binary_value(
        bench_gen::binary_value_bytes_for(parse_file_size));
    return text;
}

const std::string& string_file_text()
{
    static const std::string text = [] {
        // About 75 bytes a line.
        return bench_gen::many_values(parse_file_size / 75, bench_gen::value_mix::strings_only);
    }();
    return text;
}

// Parses text from memory, as parse_reg_file reads a file.
int parse_text(std::string& text, reg_cert_key& cert)
{
    FILE* f = fmemopen(&text[0], text.size(), "r");
    if (!f)
        return -2;
    const int result = parse_reg_file(f, cert);
    fclose(f);
    return result;
}

void parse_benchmark(benchmark::State& state, std::string text)
{
    for (auto _ : state) {
        reg_cert_key cert;
        if (parse_text(text, cert) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(cert.values.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_parse_hex_file(benchmark::State& state)
{
    parse_benchmark(state, hex_file_text());
}
BENCHMARK(BM_parse_hex_file)->Unit(benchmark::kMillisecond);

void BM_parse_string_file(benchmark::State& state)
{
    parse_benchmark(state, string_file_text());
}
BENCHMARK(BM_parse_string_file)->Unit(benchmark::kMillisecond);

// A parsed key of count values of all three types.
struct parsed_key {
    explicit parsed_key(size_t count)
    {
        std::string text = bench_gen::many_values(count, bench_gen::value_mix::all_types);
        if (parse_text(text, cert) != 0 || !cert.path) {
            fprintf(stderr, "cannot parse the generated key\n");
            abort();
        }
        // The path the transfer writes: the key below its hive.
        path = cert.path->substr(cert.path->find('\\') + 1);
    }

    reg_cert_key cert;
    std::string path;
};

const parsed_key& key_of(size_t count)
{
    static const parsed_key small_key(1000);
    static const parsed_key large_key(10000);
    return count == 1000 ? small_key : large_key;
}

// Every record of a key, built and dropped, as the transfer does it.
void BM_build_records(benchmark::State& state)
{
    const parsed_key& key = key_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (const auto& value : key.cert.values) {
            const std::vector<uint8_t> record = build_registry_record(key.path, *value);
            benchmark::DoNotOptimize(record.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(key.cert.values.size()));
}
BENCHMARK(BM_build_records)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_build_certificate_record(benchmark::State& state)
{
    std::string text = bench_gen::typical_certificate();
    reg_cert_key cert;
    if (parse_text(text, cert) != 0) {
        state.SkipWithError("parse failed");
        return;
    }
    const reg_cert_value& value = *cert.values.back();  // "Cert", 1.5 KiB
    for (auto _ : state) {
        const std::vector<uint8_t> record = build_registry_record("SOFTWARE", value);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_build_certificate_record);

void remove_journal()
{
    unlink((g_state_dir + "/journal").c_str());
}

// The whole transfer of a key: records built and written one by one through
// the client library. The difference to BM_build_records is what the library
// costs per value.
void BM_transfer(benchmark::State& state)
{
    const parsed_key& key = key_of(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        remove_journal();
        state.ResumeTiming();
        if (add_certificate_to_morvane(key.cert, nullptr) != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(key.cert.values.size()));
    remove_journal();
}
BENCHMARK(BM_transfer)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_dump_bytes(benchmark::State& state)
{
    FILE* null_stream = fopen("/dev/null", "w");
    if (!null_stream) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    bench_gen::byte_source bytes;
    for (auto& b : data)
        b = bytes.next();
    for (auto _ : state)
        dump_bytes(null_stream, data.data(), static_cast<uint32_t>(data.size()));
    fclose(null_stream);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_dump_bytes)->Arg(1600)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A whole run on the typical certificate file, without process start and exit.
void run_main_benchmark(benchmark::State& state, bool verbose)
{
    std::string program = "keystow";
    std::string flag = "-v";
    std::string file = g_cert_file;
    std::vector<char*> argv = {&program[0]};
    if (verbose)
        argv.push_back(&flag[0]);
    argv.push_back(&file[0]);
    for (auto _ : state) {
        state.PauseTiming();
        remove_journal();
        state.ResumeTiming();
        const int status = keystow_main(static_cast<int>(argv.size()), argv.data());
        g_verbose = false;
        if (status != 0) {
            state.SkipWithError("keystow_main failed");
            break;
        }
    }
    fflush(stdout);
    remove_journal();
}

void BM_keystow_main_certificate(benchmark::State& state)
{
    run_main_benchmark(state, false);
}
BENCHMARK(BM_keystow_main_certificate)->Unit(benchmark::kMicrosecond);

void BM_keystow_main_certificate_verbose(benchmark::State& state)
{
    run_main_benchmark(state, true);
}
BENCHMARK(BM_keystow_main_certificate_verbose)->Unit(benchmark::kMicrosecond);

bool write_file(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && written;
}

} // namespace

int main(int argc, char* argv[])
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;

    char dir_template[] = "/tmp/keystow-bench.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        perror("mkdtemp");
        return 1;
    }
    const std::string work_dir = dir;
    g_state_dir = work_dir + "/state";
    g_cert_file = work_dir + "/certificate.reg";
    setenv("VEXO_SIM_DIR", g_state_dir.c_str(), 1);
    unsetenv("VEXO_SIM_FAULT");
    unsetenv("VEXO_SIM_NETID");
    if (!write_file(g_cert_file, bench_gen::typical_certificate())) {
        perror(g_cert_file.c_str());
        return 1;
    }

    // The report keeps the original standard output; keystow's text is dropped.
    fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        perror("redirecting standard output");
        return 1;
    }
    close(null_fd);
    int status = 0;
    {
        std::ofstream report("/dev/fd/" + std::to_string(report_fd));
        std::streambuf* const console = std::cout.rdbuf(report.rdbuf());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::cout.flush();
        std::cout.rdbuf(console);
        if (!report)
            status = 1;
    }
    close(report_fd);

    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
    return status;
}
