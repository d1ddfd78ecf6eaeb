// A command interpreter slow to get going: it makes the file that
// USRRESET_STARTED names and holds it open for as long as it runs, waits
// until the file USRRESET_GO names is there, and only then hands its
// command line to cmd.exe.
#include <cstdlib>
#include <string>
#include <windows.h>

int main()
{
    const char* started = std::getenv("USRRESET_STARTED");
    const char* go = std::getenv("USRRESET_GO");
    if (started == nullptr || go == nullptr)
        return 2;
    HANDLE running = CreateFileA(started, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_ALWAYS, 0, nullptr);
    if (running == INVALID_HANDLE_VALUE)
        return 2;
    while (GetFileAttributesA(go) == INVALID_FILE_ATTRIBUTES)
        Sleep(10);
    // Its own command line after the program name: "/c COPY ...".
    std::string line = GetCommandLineA();
    const std::size_t arguments = line.find(" /c ");
    if (arguments == std::string::npos)
        return 2;
    // The system's own, by its full path, not one in the current directory.
    char system[MAX_PATH];
    const UINT got = GetSystemDirectoryA(system, sizeof system);
    if (got == 0 || got >= sizeof system)
        return 2;
    std::string command = std::string("\"") + system + "\\cmd.exe\"" + line.substr(arguments);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION copying = {};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &copying))
        return 2;
    WaitForSingleObject(copying.hProcess, INFINITE);
    CloseHandle(copying.hThread);
    CloseHandle(copying.hProcess);
    CloseHandle(running);
    return 0;
}
