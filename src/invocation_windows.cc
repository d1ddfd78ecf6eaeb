// Windows: how the program was started. cmd.exe runs "usrreset/N" as
// usrreset with the switch /N, since a slash ends a command's name there, but
// hands the program the line as it was typed, in which the C runtime takes
// all of "usrreset/N" for the program's name. The process is made ready in
// a job of its own (interpreter.cc), and its output looked at by the
// directory's listing (names_here.cc).
#include "platform.h"

#include "outcomes.h"
#include "windows/internal.h"

#include <string>
#include <vector>
#include <windows.h>

// Here a leading slash begins a switch, as for every program of the command
// interpreter's.
const bool slash_switches = true;

namespace {

// The last part of a path, after its directory or drive.
std::wstring last_part(const std::wstring& path)
{
    const std::size_t at = path.find_last_of(L"\\/:");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

bool same_name(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// The path of a file, as an API that fills a buffer gives it; empty on failure.
template <typename Fill> std::wstring path_from(Fill fill)
{
    std::wstring path(32768, L'\0'); // the longest path Windows has
    const DWORD length = fill(path.data(), DWORD(path.size()));
    if (length == 0 || length >= path.size())
        return {};
    path.resize(length);
    return path;
}

// The names the program can be started by: its file's, long and short
// (8.3), each with and without ".exe".
std::vector<std::wstring> own_names()
{
    const std::wstring path = path_from(
        [](wchar_t* into, DWORD size) { return GetModuleFileNameW(nullptr, into, size); });
    if (path.empty())
        return {};
    const std::wstring short_path = path_from(
        [&path](wchar_t* into, DWORD size) { return GetShortPathNameW(path.c_str(), into, size); });
    std::vector<std::wstring> names;
    for (const std::wstring& name : {path, short_path}) {
        if (name.empty())
            continue;
        const std::wstring part = last_part(name);
        names.push_back(part);
        if (part.size() > 4 && same_name(part.substr(part.size() - 4), L".exe"))
            names.push_back(part.substr(0, part.size() - 4));
    }
    return names;
}

// Whether typed, a path as a command line gives it, ends in the program's name.
bool names_program(const std::wstring& typed, const std::vector<std::wstring>& names)
{
    const std::wstring part = last_part(typed);
    for (const std::wstring& name : names) {
        if (same_name(part, name))
            return true;
    }
    return false;
}

// Text in the code page that the program's arguments come in; a slash alone,
// an unknown switch, where it cannot be given so.
std::string narrowed(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(),
                                         int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size <= 0 ||
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), int(text.size()),
                            out.data(), size, nullptr, nullptr) != size)
        return "/";
    return out;
}

} // namespace

std::string glued_to_name()
{
    // The program's name as the C runtime reads it: up to a blank or tab
    // outside quotes, the quotes dropped. Only a slash outside quotes can
    // end it.
    const wchar_t* at = GetCommandLineW();
    while (*at == L' ' || *at == L'\t')
        ++at;
    std::wstring typed;
    std::vector<std::size_t> slashes;
    for (bool quoted = false; *at != L'\0' && (quoted || (*at != L' ' && *at != L'\t')); ++at) {
        if (*at == L'"') {
            quoted = !quoted;
            continue;
        }
        if (*at == L'/' && !quoted)
            slashes.push_back(typed.size());
        typed += *at;
    }
    if (slashes.empty())
        return {};
    const std::vector<std::wstring> names = own_names();
    // A path with slashes for its directories ("C:/tools/usrreset.exe")
    // names the program whole; else the name ends at the last slash that
    // follows the program's name, since a directory may have that name too.
    // Where the program cannot learn its own name, at the first slash: a
    // switch taken for a path would make a run.
    if (names.empty())
        return narrowed(typed.substr(slashes.front()));
    if (names_program(typed, names))
        return {};
    for (auto slash = slashes.rbegin(); slash != slashes.rend(); ++slash) {
        if (names_program(typed.substr(0, *slash), names))
            return narrowed(typed.substr(*slash));
    }
    return {};
}

bool is_journal(std::FILE*)
{
    return false;
}

Result prepare_process()
{
    const Result result = start_job();
    return result == Result::done ? check_outputs(RunFiles) : result;
}
