// Replays fuzz inputs without libFuzzer: each argument is a file or a folder of
// files, and every file is passed once to the fuzz target.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Gathers the files under all arguments, then sets up the fuzz target once and feeds it one file
// after another in the same process. The target traps when a check fails, so the closing count is
// printed only if no input tripped one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool read_file(const std::string& path, std::vector<uint8_t>& bytes)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bytes.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end and on an error; ferror tells them apart, and it needs the
    // stream still open.
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

static void collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Following these two entries would recurse without end.
        if (name != "." && name != "..")
            collect(path + "/" + name, files);
    }
    closedir(dir);
}

int main(int argc, char** argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], files);
    if (files.empty()) {
        fprintf(stderr, "replay: no input files\n");
        return 1;
    }
    // Must precede the first input: it opens the stream the target dumps records to and sends
    // standard output to /dev/null, after which messages show only on stderr.
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<uint8_t> bytes;
    for (const std::string& file : files) {
        if (!read_file(file, bytes)) {
            fprintf(stderr, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    fprintf(stderr, "replay: %zu inputs passed\n", files.size());
    return 0;
}
