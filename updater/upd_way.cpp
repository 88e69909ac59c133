#include "upd_way.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "upd_zone.h"

// statfs(2) reports a mount that follows no link with this flag; the C
// library's headers do not name it yet.
#ifndef ST_NOSYMFOLLOW
#define ST_NOSYMFOLLOW 0x2000
#endif

namespace upd {

const char writable_by_others[] = ": writable by other users";
const char owned_by_another_user[] = ": owned by another user";
const char more_than_one_link[] = ": has more than one link";

namespace {

// Symbolic links followed on one path before it counts as a loop, as the kernel counts.
const int max_links = 40;

int stand_in_for(const stand_ins_t* stand_ins, const struct stat& dir, const std::string& name)
{
    if (!stand_ins || !same_directory(dir, stand_ins->update))
        return -1;
    for (int zone : stand_ins->zones)
        if (name == zone_dir_names[zone])
            return zone;
    return -1;
}

struct name_t {
    std::string text;
    bool last;  // the last name of the path as given, not of a link's target
    bool slash; // a slash follows it in its text
};

void push_names(std::deque<name_t>& names, const std::string& path, bool given)
{
    std::vector<name_t> parts;
    std::string::size_type start = 0;
    while (start < path.size()) {
        const std::string::size_type end = std::min(path.find('/', start), path.size());
        if (end > start)
            parts.push_back({path.substr(start, end - start), false, end < path.size()});
        start = end + 1;
    }
    if (given && !parts.empty())
        parts.back().last = true;
    names.insert(names.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& names)
{
    std::string path;
    for (const std::string& name : names)
        path += "/" + name;
    return path.empty() ? "/" : path;
}

// The target of the link open (O_PATH) at `fd`; 0 or the errno of the failure.
int read_link(int fd, std::string& target)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(fd, "", buffer, sizeof buffer);
    if (n < 0)
        return errno;
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        return ENAMETOOLONG;
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

// Whether the directory open at `dir` may be searched: a lookup of "." in it
// takes the same permission as any name there. 0 or the errno.
int search_permission(int dir)
{
    return fd_guard_t(::openat(dir, ".", O_PATH | O_CLOEXEC)).get() < 0 ? errno : 0;
}

// Whether the link `name` in the /proc directory `dir` is one that leads to
// an object, not to a path (cwd, root, fd/N): the kernel refuses to follow
// just those where it is asked to follow no such link. /proc's text links
// (self, mounts) are followed by their text, each link on the way counted.
bool leads_to_an_object(int dir, const std::string& name)
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const fd_guard_t probe(static_cast<int>(::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how)));
    // A kernel too old to tell them apart follows every one itself.
    return probe.get() < 0 && (errno == ELOOP || errno == ENOSYS);
}

} // namespace

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

// Writable by all is safe only with the sticky bit, which leaves each entry to its owner.
const char* untrusted_way(const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return writable_by_others;
    if (!trusted_owner(st.st_uid))
        return owned_by_another_user;
    return nullptr;
}

bool same_directory(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string entry_path(const std::string& dir, const std::string& name)
{
    return dir + (dir == "/" ? "" : "/") + name;
}

// A directory is named by its path without links, which serves messages only;
// a link the kernel follows itself names what it reaches. The walk keeps the
// descriptor of where it stopped, so that what is made or opened there is what
// was judged.
way_t follow_way(const std::string& given, trust_t trust, const stand_ins_t* stand_ins, last_t last)
{
    way_t way;
    fd_guard_t dir(-1);
    const auto stop = [&way, &dir](way_end_t end, int error) {
        way.end = end;
        way.error = error;
        way.at = std::move(dir);
        return std::move(way);
    };
    // A system call reads its path up to the first NUL, and no further than PATH_MAX.
    const std::string path = given.substr(0, given.find('\0'));
    if (path.size() >= PATH_MAX)
        return stop(way_end_t::failed, ENAMETOOLONG);
    if (path.empty())
        return stop(way_end_t::absent, ENOENT);
    std::deque<name_t> names;
    push_names(names, path, true);
    std::vector<std::string> shown;
    struct stat here;
    int here_zone = -1;    // a zone directory not made yet stands here
    bool want_dir = false; // a slash after the last name asks for a directory, through every link it leads on to
    const auto start_from = [&](const char* start) {
        shown.clear();
        dir.reset(::open(start, O_PATH | O_DIRECTORY | O_CLOEXEC));
        return dir.get() >= 0 && ::fstat(dir.get(), &here) == 0;
    };
    // What the path leads to is no directory.
    const auto not_a_directory = [&](const struct stat& st) {
        way.found = st;
        way.slash = way.at_last && want_dir;
        return stop(way_end_t::other, ENOTDIR);
    };
    if (!start_from(path[0] == '/' ? "/" : "."))
        return stop(way_end_t::failed, errno);
    int links = 0;
    while (!names.empty()) {
        const name_t name = names.front();
        names.pop_front();
        const bool final = names.empty();
        want_dir = want_dir || (final && name.slash);
        if (name.text == ".") {
            // Looked up all the same: it takes search permission, as any name does.
            if (here_zone < 0) {
                if (const int error = search_permission(dir.get()))
                    return stop(way_end_t::failed, error);
            }
            way.past_last = way.past_last || name.last;
            continue;
        }
        if (here_zone >= 0) {
            // The zone directory the run would make is empty: only ".." leads anywhere.
            if (name.text == "..") {
                here_zone = -1;
                shown.pop_back();
                continue;
            }
            way.holder_zone = here_zone;
            way.at_last = final;
            way.name = name.text;
            return stop(way_end_t::absent, ENOENT);
        }
        // Whoever may rename or replace an entry here decides what the name
        // leads to; ".." too is looked up in the directory it leaves.
        if (trust == trust_t::checked) {
            if (const char* fault = untrusted_way(here)) {
                way.refused_at = joined(shown);
                way.fault = fault;
                return stop(way_end_t::refused, EACCES);
            }
        }
        way.holder = here;
        way.at_last = final;
        way.name = name.text;
        way.passed.push_back({joined(shown), here});
        if (name.text == "..") {
            dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0 || ::fstat(dir.get(), &here) != 0)
                return stop(way_end_t::failed, errno);
            if (!shown.empty())
                shown.pop_back();
            way.past_last = way.past_last || name.last;
            continue;
        }
        if (final && name.slash && last == last_t::create) {
            // open(2) with O_CREAT takes such a name for a directory before
            // it looks it up; only the search permission here comes first.
            const int error = search_permission(dir.get());
            return stop(way_end_t::failed, error ? error : EISDIR);
        }
        // Opened as it stands, so what is judged is what the next step uses.
        fd_guard_t entry(::openat(dir.get(), name.text.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0) {
            const int error = errno;
            if (error == ENOENT) {
                here_zone = stand_in_for(stand_ins, here, name.text);
                if (here_zone >= 0) {
                    shown.push_back(name.text);
                    continue;
                }
            }
            way.last_absent = error == ENOENT && name.last;
            return stop(error == ENOENT ? way_end_t::absent : way_end_t::failed, error);
        }
        way.past_last = way.past_last || name.last;
        struct stat st;
        if (::fstat(entry.get(), &st) != 0)
            return stop(way_end_t::failed, errno);
        if (S_ISLNK(st.st_mode)) {
            // Even in a sticky directory the owner of a link may point it elsewhere at any time.
            if (trust == trust_t::checked && !trusted_owner(st.st_uid)) {
                way.refused_at = entry_path(joined(shown), name.text);
                way.fault = owned_by_another_user;
                return stop(way_end_t::refused, EACCES);
            }
            if (++links > max_links)
                return stop(way_end_t::failed, ELOOP);
            struct statfs fs;
            if (::fstatfs(entry.get(), &fs) != 0)
                return stop(way_end_t::failed, errno);
            if (fs.f_flags & ST_NOSYMFOLLOW)
                return stop(way_end_t::failed, ELOOP);
            if (fs.f_type == PROC_SUPER_MAGIC && leads_to_an_object(dir.get(), name.text)) {
                // What such a link holds is no path ("pipe:[123]", "/x (deleted)",
                // a directory of another mount namespace): the kernel goes
                // straight to the object, one step.
                fd_guard_t reached(::openat(dir.get(), name.text.c_str(), O_PATH | O_CLOEXEC));
                if (reached.get() < 0 || ::fstat(reached.get(), &st) != 0)
                    return stop(way_end_t::failed, errno);
                if (!S_ISDIR(st.st_mode)) {
                    way.by_kernel = final;
                    return not_a_directory(st);
                }
                dir.reset(reached.release());
                here = st;
                shown.push_back(name.text);
                continue;
            }
            std::string target;
            if (const int error = read_link(entry.get(), target))
                return stop(way_end_t::failed, error);
            if (target.empty())
                return stop(way_end_t::absent, ENOENT);
            push_names(names, target, false);
            if (target[0] == '/' && !start_from("/"))
                return stop(way_end_t::failed, errno);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return not_a_directory(st);
        dir.reset(entry.release());
        here = st;
        shown.push_back(name.text);
    }
    way.found = here;
    way.found_zone = here_zone;
    return stop(way_end_t::directory, 0);
}

int lookup_answer(const way_t& way)
{
    switch (way.end) {
    case way_end_t::directory:
        return 0;
    case way_end_t::other:
        return way.at_last && !way.slash ? 0 : ENOTDIR;
    case way_end_t::refused:
        return EACCES;
    default:
        return way.error;
    }
}

// mkdir(2) never follows the last name: whatever stands there, a link to
// nothing included, is in the way.
int mkdir_answer(const way_t& way)
{
    if (way.past_last || way.end == way_end_t::directory)
        return EEXIST;
    if (way.end == way_end_t::absent && way.last_absent)
        return 0;
    return way.end == way_end_t::refused ? EACCES : way.error;
}

int open_at_way(const way_t& way, int flags, mode_t mode, bool& changed)
{
    changed = false;
    int fd = -1;
    switch (way.end) {
    case way_end_t::directory:
        errno = EISDIR;
        return -1;
    case way_end_t::absent:
        if (!way.at_last || way.holder_zone >= 0) {
            errno = ENOENT;
            return -1;
        }
        fd = ::openat(way.at.get(), way.name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        changed = fd < 0 && errno == EEXIST;
        return fd;
    case way_end_t::other:
        if (lookup_answer(way) != 0) {
            errno = ENOTDIR;
            return -1;
        }
        // A link of /proc is followed again, by the kernel, to the same object.
        fd = ::openat(way.at.get(), way.name.c_str(), flags | O_CREAT | O_CLOEXEC | (way.by_kernel ? 0 : O_NOFOLLOW),
                      mode);
        changed = fd < 0 && errno == ELOOP && !way.by_kernel;
        return fd;
    default:
        errno = lookup_answer(way);
        return -1;
    }
}

} // namespace upd
