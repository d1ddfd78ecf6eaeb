// A command interpreter whose COPY gets the last byte wrong: given
// "/c COPY FROM TO > Nul", it writes TO as FROM with its last byte changed;
// with USRRESET_MAKE=directory in its environment it makes a directory TO
// instead.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[1], "/c") != 0)
        return 2;
    const char* make = std::getenv("USRRESET_MAKE");
    if (make != nullptr && std::strcmp(make, "directory") == 0)
        return CreateDirectoryA(argv[4], nullptr) ? 0 : 1;
    std::FILE* from = std::fopen(argv[3], "rb");
    if (from == nullptr)
        return 1;
    std::vector<char> bytes;
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, from)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    std::fclose(from);
    if (!bytes.empty())
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
    std::FILE* to = std::fopen(argv[4], "wb");
    if (to == nullptr)
        return 1;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
    return std::fclose(to) == 0 && written ? 0 : 1;
}
