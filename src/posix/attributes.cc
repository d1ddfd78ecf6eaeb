// What a file the POSIX run makes gets of the file it stands for: owner,
// group, permission bits, exactly its ACL and its extended attributes
// (security.* left out), set-ID bits last; and the exclusive creation of
// such a file.
#include "posix.h"

#include <attr/libattr.h>
#include <sys/xattr.h>

namespace posix {

// A file system with no owners, modes or attributes of this kind (FAT
// through FUSE, say).
bool cannot_keep(int error)
{
    return error == ENOSYS || error == EOPNOTSUPP;
}

// Every attribute but those the system keeps for itself: ACLs are copied
// too, which libattr leaves out unless asked. Security labels are the
// system's to give a new file; a run that is not root may not copy them.
int copy_attribute(const char* name, struct error_context* context)
{
    return attr_copy_action(name, context) != ATTR_ACTION_SKIP &&
           std::strncmp(name, "security.", 9) != 0;
}

// A new file inherits the directory's default ACL; the run's files must
// have exactly the user file's, so it goes before anything is given.
Result drop_inherited_acl(int fd)
{
    if (fremovexattr(fd, "system.posix_acl_access") == 0 || errno == ENODATA || cannot_keep(errno))
        return Result::done;
    return result_of(errno);
}

// Gives fd like's owner, group, permission bits and extended attributes,
// its ACL exactly, as far as the file system keeps them. Set-ID bits wait
// for give_mode: a write clears them. Owner first, since a change of owner
// clears set-ID bits too.
Result give_like(int fd, const CheckedFile& like)
{
    const FileIdentity& id = like.identity;
    Result result = drop_inherited_acl(fd);
    if (result != Result::done)
        return result;
    // EINVAL: an owner or group the user namespace cannot name, which no
    // right can give.
    if (fchown(fd, id.owner, id.group) != 0 && !cannot_keep(errno))
        return errno == EINVAL ? Result::denied : result_of(errno);
    if (fchmod(fd, id.mode & PermissionBits) != 0 && !cannot_keep(errno))
        return result_of(errno);
    // No error context: libattr then reports nothing of its own.
    if (like.stream != nullptr &&
        attr_copy_fd(like.name, fileno(like.stream), nullptr, fd, copy_attribute, nullptr) != 0 &&
        !cannot_keep(errno))
        return result_of(errno);
    return Result::done;
}

// Gives fd like's whole mode, set-ID bits included, once nothing more is
// written to it. Setting the mode keeps the ACL's named entries: the mask
// is the group bits, as like's is.
Result give_mode(int fd, const FileIdentity& like)
{
    if ((like.mode & (S_ISUID | S_ISGID)) == 0)
        return Result::done;
    if (fchmod(fd, like.mode) != 0 && !cannot_keep(errno))
        return result_of(errno);
    return Result::done;
}

// Makes a file at name and opens it as fd. O_EXCL refuses anything by that
// name, a link included, so nothing is ever written through one. The file
// starts private and then gets like's owner and permissions, or with no
// like the usual ones of a new file. On failure fd is empty and nothing
// made is left, or the ledger says so.
Result open_new(Ledger* ledger, const char* name, const CheckedFile* like, int access,
                Descriptor& fd)
{
    const mode_t initial = like != nullptr ? Private : DefaultMode;
    Descriptor made(open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, initial));
    if (made.fd < 0)
        return result_of(errno);
    const Result result = like != nullptr ? give_like(made.fd, *like) : Result::done;
    if (result != Result::done) {
        remove_leftover(name, ledger);
        return result;
    }
    fd.fd = made.release();
    return Result::done;
}

} // namespace posix
