// A command interpreter whose COPY gets the last byte wrong: given
// "/c COPY FROM TO > Nul", it writes TO as FROM with its last byte changed.
// With USRRESET_MAKE in its environment it does otherwise: "directory" makes
// a directory TO instead; "source" copies FROM as it is, then changes the
// last byte of FROM itself, as an application writing the file meanwhile.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

namespace {

bool read_whole(const char* name, std::vector<char>& bytes)
{
    std::FILE* from = std::fopen(name, "rb");
    if (from == nullptr)
        return false;
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, from)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    const bool read = !std::ferror(from);
    std::fclose(from);
    return read;
}

bool write_whole(const char* name, const char* mode, const std::vector<char>& bytes)
{
    std::FILE* to = std::fopen(name, mode);
    if (to == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), to) == bytes.size();
    return std::fclose(to) == 0 && written;
}

void change_last_byte(std::vector<char>& bytes)
{
    if (!bytes.empty())
        bytes.back() = static_cast<char>(bytes.back() ^ 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || std::strcmp(argv[1], "/c") != 0)
        return 2;
    const char* make = std::getenv("USRRESET_MAKE");
    const std::string what = make != nullptr ? make : "";
    if (what == "directory")
        return CreateDirectoryA(argv[4], nullptr) ? 0 : 1;
    std::vector<char> bytes;
    if (!read_whole(argv[3], bytes))
        return 1;
    if (what == "source") {
        if (!write_whole(argv[4], "wb", bytes))
            return 1;
        change_last_byte(bytes);
        return write_whole(argv[3], "r+b", bytes) ? 0 : 1;
    }
    change_last_byte(bytes);
    return write_whole(argv[4], "wb", bytes) ? 0 : 1;
}
