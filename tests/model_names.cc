// names.h on the model file system of model_names.h.
#include "model_names.h"

#include "names.h"

#include <cerrno>

namespace model {

FileSystem& current()
{
    static FileSystem fs;
    return fs;
}

int FileSystem::make(const std::string& bytes)
{
    files[next_file] = File{bytes};
    return next_file++;
}

int FileSystem::begin_call(const char* call, const char* name)
{
    const int number = calls++;
    if (before)
        before(number);
    if (number == kill_at)
        throw Killed{};
    if (number != fail_at)
        return 0;
    failed_call = std::string(call) + " " + name;
    return fail_errno;
}

void FileSystem::let_go()
{
    leases.clear();
    broken.clear();
    opened.clear();
    for (const Waiting& w : waiting) {
        std::string& bytes = files[w.file].bytes;
        if (w.whole)
            bytes = w.marker;
        else
            bytes.replace(0, w.marker.size(), w.marker);
    }
    waiting.clear();
}

} // namespace model

namespace {

int number_at(const char* name)
{
    const auto& names = model::current().names;
    const auto found = names.find(name);
    return found == names.end() ? 0 : found->second;
}

} // namespace

int look_at(const char* name, Seen& seen)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("look", name); error != 0)
        return error;
    const int file = number_at(name);
    if (file == 0)
        return ENOENT;
    seen.device = 1;
    seen.inode = static_cast<std::uint64_t>(file);
    seen.size = fs.files[file].bytes.size();
    seen.regular = true;
    return 0;
}

int exchange_names(const char* a, const char* b)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("exchange", a); error != 0)
        return error;
    if (!fs.can_exchange)
        return EINVAL;
    const int x = number_at(a), y = number_at(b);
    if (x == 0 || y == 0)
        return ENOENT;
    fs.names[a] = y;
    fs.names[b] = x;
    return 0;
}

int rename_name(const char* from, const char* to)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("rename", from); error != 0)
        return error;
    const int file = number_at(from);
    if (file == 0)
        return ENOENT;
    fs.names.erase(from);
    fs.names[to] = file;
    return 0;
}

int remove_name(const char* name)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("remove", name); error != 0)
        return error;
    return fs.names.erase(name) == 1 ? 0 : ENOENT;
}

int sync_names(const char*)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("sync", "."); error != 0)
        return error;
    fs.durable = fs.names;
    return 0;
}

int same_content(const char* name, const Seen& seen, const char* other, bool& same)
{
    model::FileSystem& fs = model::current();
    same = false;
    if (const int error = fs.begin_call("compare", name); error != 0)
        return error;
    const int ours = number_at(name), theirs = number_at(other);
    if (theirs == 0 || ours != static_cast<int>(seen.inode))
        return 0;
    same = fs.files[ours].bytes == fs.files[theirs].bytes;
    return 0;
}

int lease_broken(int lease, bool& broken)
{
    model::FileSystem& fs = model::current();
    if (const int error = fs.begin_call("lease", "lease"); error != 0)
        return error;
    broken = fs.broken[lease];
    return 0;
}

int opened_since(int lease, int watch, bool& opened)
{
    model::FileSystem& fs = model::current();
    opened = true;
    if (const int error = fs.begin_call("opened", "lease"); error != 0)
        return error;
    const auto on = fs.leases.find(lease);
    if (watch >= 0 && on != fs.leases.end())
        opened = fs.opened[on->second];
    return 0;
}
