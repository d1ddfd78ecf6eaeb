// Holds a file open the way another program would, with the sharing its
// second argument gives ("r", "w" and "d" for read, write and delete, "-"
// for none; "a" opens it for its attributes only), until its standard input ends. Says "held" on
// standard output once it holds the file, or why not.
#include <cstdio>
#include <cstring>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: holder FILE SHARING\n");
        return 2;
    }
    DWORD sharing = 0;
    if (std::strchr(argv[2], 'r') != nullptr)
        sharing |= FILE_SHARE_READ;
    if (std::strchr(argv[2], 'w') != nullptr)
        sharing |= FILE_SHARE_WRITE;
    if (std::strchr(argv[2], 'd') != nullptr)
        sharing |= FILE_SHARE_DELETE;
    // "a": only its attributes, which no sharing governs.
    const DWORD access = std::strchr(argv[2], 'a') != nullptr ? FILE_READ_ATTRIBUTES : GENERIC_READ;
    HANDLE file = CreateFileA(argv[1], access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::printf("cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
    }
    CloseHandle(file);
    return 0;
}
