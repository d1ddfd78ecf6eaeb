// Starts a program with the command line given, as cmd.exe starts one typed
// with a switch straight after its name ("usrreset/N"): the program found by
// the name up to the slash, and the line handed over as it was typed.
// "launcher PROGRAM LINE"; its exit status is the program's.
#include <cstdio>
#include <string>
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::printf("usage: launcher PROGRAM LINE\n");
        return 2;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::string line = argv[2]; // CreateProcessA may write into it
    if (!CreateProcessA(argv[1], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("cannot start %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    DWORD status = 2;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status)) {
        std::printf("cannot wait for %s: error %lu\n", argv[1], GetLastError());
        return 2;
    }
    return int(status);
}
