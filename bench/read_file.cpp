// The C++ baseline of the whole-process benchmark on the typical file: a
// process that opens one file, reads it line by line to the end and does
// nothing else, built and linked the way keystow ships (the system's C++
// runtime, position-independent, with the packages' hardening).
//
//   read-file-cxx FILE
#include <cstddef>
#include <fstream>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
        return 1;
    std::string line;
    size_t total = 0;
    while (std::getline(in, line))
        total += line.size() + 1;
    // The total goes nowhere but keeps the reads from looking unused.
    return in.bad() || total == static_cast<size_t>(-1) ? 1 : 0;
}
