// The walk along a path, a name at a time through directory descriptors,
// against the kernel's own answers on the same trees: open with O_PATH, mkdir
// and open with O_CREAT. Random trees with links of every form, walked as the
// test's user and as another one, and the paths on which the walk once parted
// from the kernel.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.h"
#include "upd_utils.h"
#include "upd_way.h"

// Older C library headers do not name it; the kernel has it since 5.10.
#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256
#endif

namespace {

const uid_t another_user = 65534;

std::string errno_name(int error)
{
    const char* name = error ? ::strerrorname_np(error) : nullptr;
    return name ? name : std::to_string(error);
}

std::string kind_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "directory";
    case S_IFREG:
        return "file";
    case S_IFIFO:
        return "FIFO";
    case S_IFLNK:
        return "link";
    default:
        return "other";
    }
}

// A path as a failure line shows it: runs of one or two characters repeated
// (padding of "./", long names) are counted rather than spelled out.
std::string shown_path(const std::string& path)
{
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        bool counted = false;
        for (std::size_t unit = 1; unit <= 2 && !counted; ++unit) {
            std::size_t n = 1;
            while (i + (n + 1) * unit <= path.size() && path.compare(i + n * unit, unit, path, i, unit) == 0)
                ++n;
            if (n * unit >= 16) {
                out += "{" + std::to_string(n) + " x \"" + path.substr(i, unit) + "\"}";
                i += n * unit;
                counted = true;
            }
        }
        if (!counted)
            out += path[i++];
    }
    return "\"" + out + "\"";
}

// One side's answer to one call: the errno, or what the call reached or made.
struct answer_t {
    int error = 0;
    bool made = false; // a new directory or file
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t type = 0;
};

answer_t failed_with(int error)
{
    answer_t answer;
    answer.error = error;
    return answer;
}

answer_t object(const struct stat& st)
{
    answer_t answer;
    answer.dev = st.st_dev;
    answer.ino = st.st_ino;
    answer.type = st.st_mode & S_IFMT;
    return answer;
}

answer_t object_at(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 ? object(st) : failed_with(errno);
}

bool is_object(const answer_t& answer, const struct stat& st)
{
    return answer.error == 0 && answer.dev == st.st_dev && answer.ino == st.st_ino;
}

// An inode number freed by one side may serve the other's new entry: where
// new entries stand is compared apart.
bool same_answer(const answer_t& a, const answer_t& b)
{
    if (a.error != b.error || a.made != b.made)
        return false;
    return a.error != 0 || a.made || (a.dev == b.dev && a.ino == b.ino && a.type == b.type);
}

std::string shown(const answer_t& answer)
{
    if (answer.error)
        return errno_name(answer.error);
    if (answer.made)
        return "made";
    return kind_name(answer.type) + " " + std::to_string(answer.dev) + ":" + std::to_string(answer.ino);
}

// The kind of answer, without which object: what the random paths must meet.
std::string answer_kind(const answer_t& answer)
{
    return answer.error || answer.made ? shown(answer) : "reached " + kind_name(answer.type);
}

// One call made twice on a path: through the walk and by the kernel.
struct comparison_t {
    std::string call;
    answer_t walk;
    answer_t kernel;
    std::string fault; // besides the answers: where a new entry stood, what could not be removed

    bool agrees() const { return same_answer(walk, kernel) && fault.empty(); }
    std::string shown_for(const std::string& path, const std::string& from = "") const
    {
        return call + " " + shown_path(path) + from + ": walk " + shown(walk) + ", kernel " + shown(kernel) +
               (fault.empty() ? "" : "; " + fault);
    }
};

comparison_t compare_lookup(const std::string& path, const upd::way_t& way)
{
    comparison_t c{"open O_PATH", {}, {}, {}};
    const int error = upd::lookup_answer(way);
    c.walk = error ? failed_with(error) : object(way.found);
    const fd_guard_t fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    c.kernel = fd.get() < 0 ? failed_with(errno) : object_at(fd.get());
    return c;
}

// Each side's new directory is removed before the other side's call, so that
// both meet the same tree; the kernel's must stand where the walk made its own.
comparison_t compare_mkdir(const std::string& path, const upd::way_t& way)
{
    comparison_t c{"mkdir", {}, {}, {}};
    c.walk.error = upd::mkdir_answer(way);
    if (c.walk.error == 0) {
        if (::mkdirat(way.at.get(), way.name.c_str(), 0700) != 0) {
            c.walk.error = errno;
        } else {
            struct stat st;
            if (::fstatat(way.at.get(), way.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                c.walk = object(st);
            c.walk.made = true;
            if (::unlinkat(way.at.get(), way.name.c_str(), AT_REMOVEDIR) != 0)
                c.fault += "the walk's directory stays (" + errno_name(errno) + "); ";
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        c.kernel.error = errno;
        return c;
    }
    c.kernel.made = true;
    struct stat made;
    if (::stat(path.c_str(), &made) != 0) {
        c.fault += "what mkdir made is not found by its path";
        return c;
    }
    c.kernel = object(made);
    c.kernel.made = true;
    struct stat there;
    if (c.walk.made && ::fstatat(way.at.get(), way.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == made.st_dev && there.st_ino == made.st_ino) {
        if (::unlinkat(way.at.get(), way.name.c_str(), AT_REMOVEDIR) != 0)
            c.fault += "mkdir's directory stays (" + errno_name(errno) + ")";
        return c;
    }
    if (c.walk.made)
        c.fault += "mkdir made its directory elsewhere than the walk; ";
    if (::rmdir(path.c_str()) != 0)
        c.fault += "mkdir's directory stays (" + errno_name(errno) + ")";
    return c;
}

// O_NONBLOCK: a FIFO without reader answers ENXIO to both sides rather than
// holding the test. `opened` gets the walk's descriptor while it is open.
comparison_t compare_create(const std::string& path, const std::function<void(int)>& opened)
{
    comparison_t c{"open O_CREAT", {}, {}, {}};
    const upd::way_t way = upd::follow_way(path, upd::trust_t::unchecked, nullptr, upd::last_t::create);
    bool changed = false;
    const fd_guard_t walk_fd(upd::open_at_way(way, O_WRONLY | O_APPEND | O_NONBLOCK, 0644, changed));
    if (walk_fd.get() < 0) {
        c.walk = failed_with(errno);
    } else {
        c.walk = object_at(walk_fd.get());
        c.walk.made = way.end == upd::way_end_t::absent;
        if (opened)
            opened(walk_fd.get());
        if (c.walk.made && ::unlinkat(way.at.get(), way.name.c_str(), 0) != 0)
            c.fault += "the walk's file stays (" + errno_name(errno) + "); ";
    }
    if (changed)
        c.fault += "the walk saw its last name change; ";
    const fd_guard_t kernel_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644));
    if (kernel_fd.get() < 0) {
        c.kernel = failed_with(errno);
        return c;
    }
    c.kernel = object_at(kernel_fd.get());
    // The walk's file is gone: whatever stands at its place now is the kernel's new one.
    struct stat there;
    if (c.walk.made && ::fstatat(way.at.get(), way.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        is_object(c.kernel, there)) {
        c.kernel.made = true;
        if (::unlinkat(way.at.get(), way.name.c_str(), 0) != 0)
            c.fault += "the kernel's file stays (" + errno_name(errno) + ")";
    }
    return c;
}

std::vector<comparison_t> compare_calls(const std::string& path, const std::function<void(int)>& opened = {})
{
    // open with O_PATH and mkdir take the same walk; the list runs in order.
    const upd::way_t way = upd::follow_way(path, upd::trust_t::unchecked);
    return {compare_lookup(path, way), compare_mkdir(path, way), compare_create(path, opened)};
}

// Every entry below a directory, links not followed: kind and inode by path.
// What the caller may not search is left out, alike before and after.
using inventory_t = std::map<std::string, std::string>;

void add_entries(int dir, const std::string& prefix, inventory_t& into)
{
    for (const std::string& name : tavik_test::entry_names_at(dir)) {
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        into[prefix + name] = kind_name(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            const fd_guard_t sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0)
                add_entries(sub.get(), prefix + name + "/", into);
        }
    }
}

inventory_t inventory(const std::string& top)
{
    inventory_t entries;
    const fd_guard_t dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        add_entries(dir.get(), "", entries);
    return entries;
}

// Removes what was added below `top` since `before` and says what changed;
// "" when nothing did.
std::string put_back(const std::string& top, const inventory_t& before)
{
    const inventory_t now = inventory(top);
    std::string changes;
    for (const auto& entry : now) {
        const auto was = before.find(entry.first);
        if (was == before.end() || was->second != entry.second) {
            changes += (was == before.end() ? " added " : " replaced ") + shown_path(entry.first) + " (" +
                       entry.second + ")";
            tavik_test::remove_tree_at(AT_FDCWD, (top + "/" + entry.first).c_str());
        }
    }
    for (const auto& entry : before)
        if (now.count(entry.first) == 0)
            changes += " removed " + shown_path(entry.first);
    return changes;
}

// Puts the working directory back however the test ends.
class cwd_guard_t {
public:
    cwd_guard_t() : saved(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~cwd_guard_t()
    {
        if (saved.get() < 0 || ::fchdir(saved.get()) != 0)
            std::cerr << "the working directory could not be put back\n";
    }
    cwd_guard_t(const cwd_guard_t&) = delete;
    cwd_guard_t& operator=(const cwd_guard_t&) = delete;

private:
    fd_guard_t saved;
};

// Runs `work` in a child process of another user and returns the lines it
// gave there, or why there are none. The child is a copy of this
// single-threaded test process: it walks and makes plain system calls only,
// and leaves with _exit so that nothing of the test runs or flushes twice.
// Lines that start with "!" are faults.
std::vector<std::string> as_another_user(const std::function<std::vector<std::string>()>& work)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {"! pipe: " + errno_name(errno)};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return {"! fork: " + errno_name(errno)};
    }
    if (pid == 0) {
        ::close(ends[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setgid(another_user) != 0 || ::setuid(another_user) != 0) {
            out = "! cannot become user " + std::to_string(another_user) + ": " + errno_name(errno) + "\n";
        } else {
            try {
                for (const std::string& line : work())
                    out += line + "\n";
            } catch (const std::exception& e) {
                out += std::string("! ") + e.what() + "\n";
            }
        }
        for (std::size_t written = 0; written < out.size();) {
            const ssize_t n = ::write(ends[1], out.data() + written, out.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string in;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0)
            in.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (std::string::size_type start = 0, end; (end = in.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(in.substr(start, end - start));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        lines.push_back("! the process of user " + std::to_string(another_user) + " ended with status " +
                        std::to_string(status));
    return lines;
}

void expect_agreement(const std::vector<std::string>& disagreements)
{
    std::string listed;
    for (std::size_t i = 0; i < disagreements.size() && i < 20; ++i)
        listed += "\n  " + disagreements[i];
    if (disagreements.size() > 20)
        listed += "\n  ... and " + std::to_string(disagreements.size() - 20) + " more";
    EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements of walk and kernel:" << listed;
}

// ---------------------------------------------------------------------------
// Random trees

struct node_t {
    std::string path;   // below the tree's root
    char kind;          // 'd' directory, 'f' file, 'p' FIFO, 'l' link
    mode_t mode;        // of a directory, file or FIFO
    std::string target; // of a link, as written
};

class random_t {
public:
    explicit random_t(unsigned seed) : engine(seed) {}
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine); }
    bool chance(int percent) { return number(0, 99) < percent; }
    template <typename T>
    const T& one_of(const std::vector<T>& items)
    {
        return items[static_cast<std::size_t>(number(0, static_cast<int>(items.size()) - 1))];
    }

private:
    std::mt19937 engine;
};

std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> names;
    for (std::string::size_type start = 0; start < path.size();) {
        const std::string::size_type end = std::min(path.find('/', start), path.size());
        if (end > start)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string parent_of(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string base_name(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// Short names, so that random paths meet the entries often.
const char letters[] = "abcdefgh";
const int letter_count = 8;
// Links k0 -> k1 -> ... in the root: from k0 one more than the kernel follows.
const int chain_length = 41;
// The most ".." a random path holds, and a link's target; a link climbs one
// directory above the tree's root at most.
const int max_climb = 3;
// Directories between the temporary directory and the tree, more than paths
// and links climb together: what root makes up there is still the test's own.
const int padding = 8;

// Every form of link, each made once in every tree and again at random.
enum class form_t {
    relative,
    absolute,
    dot,
    dot_dot,
    double_slash,
    slash_to_directory,
    slash_to_file,
    slash_to_fifo,
    slash_to_nothing,
    dangling,
    loop,
    self_loop,
    to_link,
    long_dots,        // the forms from here on cost the walk a lookup for each name of the target
    long_down_and_up,
    count
};

// A tree and its paths made from a seed, alike for every user who runs them.
class random_tree_t {
public:
    explicit random_tree_t(unsigned seed);
    ~random_tree_t();
    random_tree_t(const random_tree_t&) = delete;
    random_tree_t& operator=(const random_tree_t&) = delete;

    std::string top;  // the temporary directory
    std::string root; // of the tree, below the padding
    mode_t root_mode = 0755;
    std::vector<node_t> nodes;      // in the order they are made
    std::vector<std::string> paths; // to compare, absolute or from the root

private:
    void add_link(form_t form);
    std::string add(const std::string& dir, char kind, mode_t mode, const std::string& target = "");
    std::string free_name(const std::string& dir);
    std::string route(const std::string& from, const std::string& to);
    std::string absolute(const std::string& path);
    std::string any_node();
    std::string padded(const std::string& route, const std::string& unit, int spread, std::size_t length);
    std::string random_path();

    tavik_test::temp_dir_t temp{"tavik-way"};
    random_t random;
    std::vector<std::string> dirs{""}, files, fifos, links;
    std::map<std::string, std::set<std::string>> taken;
    std::map<std::string, std::vector<std::size_t>> children; // by directory, the chain apart
};

random_tree_t::random_tree_t(unsigned seed) : random(seed)
{
    top = temp.path().string();
    root = top;
    for (int i = 0; i < padding; ++i)
        root += "/p";
    root += "/t";
    // The other user makes entries only where all may write.
    const std::vector<mode_t> dir_modes = {0777, 01777, 0777, 01777, 0755, 0711, 0700, 0600, 0000};
    root_mode = std::vector<mode_t>{0755, 0777, 01777}[static_cast<std::size_t>(random.number(0, 2))];
    for (int i = random.number(10, 14); i > 0; --i) {
        std::vector<std::string> parents;
        for (const std::string& dir : dirs)
            if (split(dir).size() < 4)
                parents.push_back(dir);
        dirs.push_back(add(random.one_of(parents), 'd', random.one_of(dir_modes)));
    }
    for (int i = random.number(4, 7); i > 0; --i)
        files.push_back(add(random.one_of(dirs), 'f', std::vector<mode_t>{0644, 0666, 0600}[random.number(0, 2)]));
    for (int i = random.number(2, 3); i > 0; --i)
        fifos.push_back(add(random.one_of(dirs), 'p', random.chance(50) ? 0666 : 0644));
    for (int form = 0; form < static_cast<int>(form_t::count); ++form)
        add_link(static_cast<form_t>(form));
    // Long targets once each: every other form again at random.
    for (int i = random.number(6, 10); i > 0; --i)
        add_link(static_cast<form_t>(random.number(0, static_cast<int>(form_t::long_dots) - 1)));
    for (int i = 0; i < chain_length; ++i) {
        const std::string next = "k" + std::to_string(i + 1);
        std::string target = random.chance(30) ? absolute(next) : next;
        if (i + 1 == chain_length)
            target = route("", random.chance(60) ? random.one_of(dirs) : random.one_of(files));
        nodes.push_back({"k" + std::to_string(i), 'l', 0, target});
    }
    for (int i = 0; i < 60; ++i)
        paths.push_back(random_path());
}

// Opens the directories again, parents first, so that the temporary directory
// can go whoever runs the test.
random_tree_t::~random_tree_t()
{
    ::chmod(root.c_str(), 0700);
    for (const node_t& node : nodes)
        if (node.kind == 'd')
            ::chmod((root + "/" + node.path).c_str(), 0700);
}

std::string random_tree_t::free_name(const std::string& dir)
{
    std::set<std::string>& used = taken[dir];
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::string name(1, letters[random.number(0, letter_count - 1)]);
        if (used.insert(name).second)
            return name;
    }
    for (int i = 0;; ++i) {
        const std::string name = "n" + std::to_string(i);
        if (used.insert(name).second)
            return name;
    }
}

std::string random_tree_t::add(const std::string& dir, char kind, mode_t mode, const std::string& target)
{
    const std::string name = free_name(dir);
    const std::string path = dir.empty() ? name : dir + "/" + name;
    children[dir].push_back(nodes.size());
    nodes.push_back({path, kind, mode, target});
    return path;
}

// From a directory to an entry of the tree by ".." and names, now and then
// with "." or "//" on the way.
std::string random_tree_t::route(const std::string& from, const std::string& to)
{
    const std::vector<std::string> a = split(from), b = split(to);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    std::vector<std::string> names(a.size() - common, "..");
    names.insert(names.end(), b.begin() + static_cast<std::ptrdiff_t>(common), b.end());
    if (names.empty())
        names.push_back(".");
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += random.chance(10) ? "//" : "/";
        if (random.chance(10))
            text += "./";
        text += names[i];
    }
    return text;
}

std::string random_tree_t::absolute(const std::string& path)
{
    return path.empty() ? root : root + (random.chance(20) ? "//" : "/") + path;
}

std::string random_tree_t::any_node()
{
    const int pick = random.number(0, static_cast<int>(nodes.size()));
    return pick == static_cast<int>(nodes.size()) ? "" : nodes[static_cast<std::size_t>(pick)].path;
}

// `route` behind repeats of `unit`, each followed by up to `spread` more
// slashes, then "./" and maybe one more "/", to exactly `length` bytes.
std::string random_tree_t::padded(const std::string& route, const std::string& unit, int spread, std::size_t length)
{
    std::string text;
    while (text.size() + unit.size() + static_cast<std::size_t>(spread) + route.size() <= length)
        text += unit + std::string(static_cast<std::size_t>(random.number(0, spread)), '/');
    while (text.size() + 2 + route.size() <= length)
        text += "./";
    if (text.size() + route.size() < length)
        text += "/";
    return text + route;
}

void random_tree_t::add_link(form_t form)
{
    const std::string dir = random.one_of(dirs);
    const int depth = static_cast<int>(split(dir).size());
    std::string target;
    switch (form) {
    case form_t::relative:
        target = route(dir, any_node());
        break;
    case form_t::absolute:
        target = absolute(any_node());
        break;
    case form_t::dot:
        target = ".";
        break;
    case form_t::dot_dot:
        target = "..";
        for (int up = random.number(1, std::min(depth + 1, max_climb)); up > 1; --up)
            target += "/..";
        break;
    case form_t::double_slash: {
        const std::string to = any_node();
        target = random.chance(50) ? root + "//" + to : ".//" + route(dir, to);
        break;
    }
    case form_t::slash_to_directory:
        target = (random.chance(30) ? absolute(random.one_of(dirs)) : route(dir, random.one_of(dirs))) + "/";
        break;
    case form_t::slash_to_file:
        target = route(dir, random.one_of(files)) + "/";
        break;
    case form_t::slash_to_fifo:
        target = route(dir, random.one_of(fifos)) + "/";
        break;
    case form_t::slash_to_nothing:
        target = random.chance(50) ? "zz/" : route(dir, random.one_of(dirs)) + "/zz/";
        break;
    case form_t::dangling:
        target = std::vector<std::string>{"zz", route(dir, random.one_of(dirs)) + "/zz", root + "/zz",
                                          "zz/.."}[static_cast<std::size_t>(random.number(0, 3))];
        break;
    case form_t::loop: {
        const std::string first = free_name(dir), second = free_name(dir);
        children[dir].push_back(nodes.size());
        nodes.push_back({dir.empty() ? first : dir + "/" + first, 'l', 0, second});
        children[dir].push_back(nodes.size());
        nodes.push_back({dir.empty() ? second : dir + "/" + second, 'l', 0, first});
        return;
    }
    case form_t::self_loop: {
        const std::string name = free_name(dir);
        children[dir].push_back(nodes.size());
        nodes.push_back({dir.empty() ? name : dir + "/" + name, 'l', 0, name});
        return;
    }
    // Runs of slashes cost no lookup: they keep the walks of long targets short.
    case form_t::long_dots:
        target = padded(route(dir, any_node()), "./", 12, static_cast<std::size_t>(random.number(3900, PATH_MAX - 1)));
        break;
    case form_t::long_down_and_up: {
        // Down into an entry and up again, each time: the entry decides where "..." leads.
        const auto found = children.find(dir);
        const std::string down = found == children.end() || found->second.empty()
                                     ? "."
                                     : base_name(nodes[random.one_of(found->second)].path);
        target = padded(route(dir, any_node()), down + "/../", 12,
                        static_cast<std::size_t>(random.number(3900, PATH_MAX - 1)));
        break;
    }
    case form_t::to_link:
        target = links.empty() ? "." : route(dir, random.one_of(links));
        break;
    case form_t::count:
        return;
    }
    links.push_back(add(dir, 'l', 0, target));
}

// Names from the directory the path is known to be in while it is, from all
// names once a link or ".." above the root leaves that unknown; ".", "..",
// names that are nowhere, names of NAME_MAX and one more, the chain.
std::string random_tree_t::random_path()
{
    const bool relative = random.chance(15);
    std::string dir;
    bool known = true;
    int climbed = 0;
    std::string rest;
    for (int i = random.number(0, 6); i > 0; --i) {
        const int roll = random.number(0, 99);
        std::string name;
        if (rest.empty() && roll < 8) {
            name = "k" + std::to_string(random.number(0, 3));
            known = false;
        } else if (roll < 20) {
            name = ".";
        } else if (roll < 28 && climbed < max_climb) {
            name = "..";
            ++climbed;
            if (known && !dir.empty())
                dir = parent_of(dir);
            else
                known = false;
        } else if (roll < 32) {
            name = "zz";
            known = false;
        } else if (roll < 34) {
            name = std::string(roll % 2 ? NAME_MAX : NAME_MAX + 1, 'n');
            known = false;
        } else {
            const auto found = children.find(dir);
            if (known && found != children.end() && !found->second.empty() && roll < 90) {
                const node_t* node = &nodes[random.one_of(found->second)];
                // A link with a long target is drawn again: it is slow to walk.
                if (node->target.size() > 1000)
                    node = &nodes[random.one_of(found->second)];
                name = base_name(node->path);
                if (node->kind == 'd')
                    dir = node->path;
                else
                    known = false;
            } else {
                name = std::string(1, letters[random.number(0, letter_count - 1)]);
                known = false;
            }
        }
        rest += (rest.empty() ? "" : random.chance(10) ? "//" : "/") + name;
    }
    if (!rest.empty() && random.chance(15))
        rest += random.chance(20) ? "//" : "/";
    const std::string start = relative ? (random.chance(30) ? "." : "") : root;
    if (random.chance(2)) {
        // As long as a path may be, and longer.
        const std::size_t length = std::vector<std::size_t>{PATH_MAX - 1, PATH_MAX,
                                                            PATH_MAX + static_cast<std::size_t>(random.number(1, 2000))}
            [static_cast<std::size_t>(random.number(0, 2))];
        const std::string head = start.empty() ? "" : start + "/";
        if (head.size() + rest.size() + 2 <= length)
            return head + padded(rest, "./", 0, length - head.size());
    }
    if (start.empty() || rest.empty())
        return start + rest;
    return start + (random.chance(10) ? "//" : "/") + rest;
}

void make_random_tree(const random_tree_t& tree)
{
    ASSERT_EQ(0, ::chmod(tree.top.c_str(), 0755));
    std::string dir = tree.top;
    for (int i = 0; i <= padding; ++i) {
        dir += i < padding ? "/p" : "/t";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700)) << dir;
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0755)) << dir;
    }
    for (const node_t& node : tree.nodes) {
        const std::string path = tree.root + "/" + node.path;
        switch (node.kind) {
        case 'd':
            ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
            break;
        case 'f':
            ASSERT_LE(0, fd_guard_t(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)).get())
                << path;
            ASSERT_EQ(0, ::chmod(path.c_str(), node.mode)) << path;
            break;
        case 'p':
            ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)) << path;
            ASSERT_EQ(0, ::chmod(path.c_str(), node.mode)) << path;
            break;
        default:
            ASSERT_EQ(0, ::symlink(node.target.c_str(), path.c_str())) << path << " -> " << node.target;
        }
    }
    // Children first: a parent closed to its owner would hide them.
    for (auto node = tree.nodes.rbegin(); node != tree.nodes.rend(); ++node) {
        if (node->kind == 'd') {
            ASSERT_EQ(0, ::chmod((tree.root + "/" + node->path).c_str(), node->mode)) << node->path;
        }
    }
    ASSERT_EQ(0, ::chmod(tree.root.c_str(), tree.root_mode));
}

// What the comparisons on one tree found: faults ("! ...") and the kinds of
// answer the kernel gave ("= ..."), as lines that can cross a pipe.
std::vector<std::string> compare_on_tree(const random_tree_t& tree, unsigned seed)
{
    const std::string who = "seed " + std::to_string(seed) + ", uid " + std::to_string(::geteuid()) + ": ";
    std::vector<std::string> lines;
    cwd_guard_t cwd;
    if (::chdir(tree.root.c_str()) != 0)
        return {"! " + who + "cannot enter the tree: " + errno_name(errno)};
    const inventory_t before = inventory(tree.top);
    std::set<std::string> met;
    for (const std::string& path : tree.paths) {
        bool parted = false;
        for (const comparison_t& c : compare_calls(path)) {
            met.insert(c.call + ": " + answer_kind(c.kernel));
            if (!c.agrees()) {
                lines.push_back("! " + who + c.shown_for(path, path.compare(0, 1, "/") ? " from the tree's root" : ""));
                parted = true;
            }
        }
        if (parted) {
            const std::string changes = put_back(tree.top, before);
            if (!changes.empty())
                lines.push_back("! " + who + "after " + shown_path(path) + " the tree was put back:" + changes);
        }
    }
    const std::string changes = put_back(tree.top, before);
    if (!changes.empty())
        lines.push_back("! " + who + "the comparisons changed the tree:" + changes);
    for (const std::string& kind : met)
        lines.push_back("= " + kind);
    return lines;
}

// The kinds of answer the random paths must meet on the kernel's side, lest a
// change to the trees or the paths leave one untried.
const std::vector<std::string> answers_for_everyone = {
    "open O_PATH: reached directory", "open O_PATH: reached file", "open O_PATH: reached FIFO",
    "open O_PATH: ENOENT",            "open O_PATH: ENOTDIR",      "open O_PATH: ELOOP",
    "open O_PATH: ENAMETOOLONG",      "mkdir: made",               "mkdir: EEXIST",
    "mkdir: ENOENT",                  "mkdir: ENOTDIR",            "mkdir: ELOOP",
    "mkdir: ENAMETOOLONG",            "open O_CREAT: made",        "open O_CREAT: reached file",
    "open O_CREAT: EISDIR",           "open O_CREAT: ENXIO",       "open O_CREAT: ENOENT",
    "open O_CREAT: ENOTDIR",          "open O_CREAT: ELOOP",       "open O_CREAT: ENAMETOOLONG",
};
const std::vector<std::string> answers_for_another_user = {
    "open O_PATH: EACCES",
    "mkdir: EACCES",
    "open O_CREAT: EACCES",
};

void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& must_meet)
{
    std::vector<std::string> disagreements;
    std::set<std::string> met;
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "= ") == 0)
            met.insert(line.substr(2));
        else
            disagreements.push_back(line.substr(2));
    }
    expect_agreement(disagreements);
    for (const std::string& kind : must_meet)
        EXPECT_EQ(1u, met.count(kind)) << "no random path met " << kind;
}

const unsigned first_seed = 1;
const unsigned tree_count = 48;

TEST(Way, RandomTreesAreWalkedAsTheKernelWalksThem)
{
    std::vector<std::string> lines;
    for (unsigned seed = first_seed; seed < first_seed + tree_count; ++seed) {
        const random_tree_t tree(seed);
        ASSERT_NO_FATAL_FAILURE(make_random_tree(tree)) << "seed " << seed;
        for (const std::string& line : compare_on_tree(tree, seed))
            lines.push_back(line);
    }
    expect_lines(lines, answers_for_everyone);
}

TEST(Way, RandomTreesAreWalkedAsTheKernelWalksThemForAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "walking root's trees as user " << another_user << " needs root";
    std::vector<std::unique_ptr<random_tree_t>> trees;
    std::vector<inventory_t> before;
    for (unsigned seed = first_seed; seed < first_seed + tree_count; ++seed) {
        trees.push_back(std::make_unique<random_tree_t>(seed));
        ASSERT_NO_FATAL_FAILURE(make_random_tree(*trees.back())) << "seed " << seed;
        before.push_back(inventory(trees.back()->top));
    }
    // One process for all trees: copying a sanitized test process takes long.
    std::vector<std::string> lines = as_another_user([&trees] {
        std::vector<std::string> found;
        for (std::size_t i = 0; i < trees.size(); ++i)
            for (const std::string& line : compare_on_tree(*trees[i], first_seed + static_cast<unsigned>(i)))
                found.push_back(line);
        return found;
    });
    // The other user sees less of the trees than root: root checks them whole.
    for (std::size_t i = 0; i < trees.size(); ++i) {
        const std::string changes = put_back(trees[i]->top, before[i]);
        if (!changes.empty())
            lines.push_back("! seed " + std::to_string(first_seed + i) + ": user " + std::to_string(another_user) +
                            " changed the tree:" + changes);
    }
    std::vector<std::string> must_meet = answers_for_everyone;
    must_meet.insert(must_meet.end(), answers_for_another_user.begin(), answers_for_another_user.end());
    expect_lines(lines, must_meet);
}

// ---------------------------------------------------------------------------
// Paths on which the walk once parted from the kernel

// Detaches what was mounted however the test ends.
class mount_guard_t {
public:
    mount_guard_t(const std::string& dir, unsigned long flags) : dir(dir)
    {
        error = ::mount("none", dir.c_str(), "tmpfs", flags, nullptr) == 0 ? 0 : errno;
    }
    ~mount_guard_t()
    {
        if (error == 0)
            ::umount2(dir.c_str(), MNT_DETACH);
    }
    mount_guard_t(const mount_guard_t&) = delete;
    mount_guard_t& operator=(const mount_guard_t&) = delete;

    int error; // 0 while mounted

private:
    std::string dir;
};

enum class needs_t { nothing, mount, another_user };

struct parting_row_t {
    const char* name;
    std::string path;
    int lookup; // open with O_PATH: 0 or the errno
    int mkdir;  // mkdir: 0 (made) or the errno
    int create; // open with O_CREAT: 0 or the errno
    needs_t needs;
    int reaches;                     // a descriptor of what open with O_PATH reaches; -1: no check
    std::function<void(int)> opened; // gets the walk's descriptor from open with O_CREAT
};

// The walk's answers to the three calls and what the kernel answered otherwise.
struct row_outcome_t {
    int lookup = 0;
    int mkdir = 0;
    int create = 0;
    answer_t reached;
    std::vector<std::string> disagreements;
};

row_outcome_t outcome_of(const std::vector<comparison_t>& calls, const std::string& path)
{
    row_outcome_t outcome;
    outcome.lookup = calls[0].walk.error;
    outcome.mkdir = calls[1].walk.error;
    outcome.create = calls[2].walk.error;
    outcome.reached = calls[0].walk;
    for (const comparison_t& c : calls)
        if (!c.agrees())
            outcome.disagreements.push_back(c.shown_for(path));
    return outcome;
}

row_outcome_t outcome_as_another_user(const std::string& path)
{
    const std::vector<std::string> lines = as_another_user([&] {
        const row_outcome_t outcome = outcome_of(compare_calls(path), path);
        std::vector<std::string> out = {"= " + std::to_string(outcome.lookup) + " " + std::to_string(outcome.mkdir) +
                                        " " + std::to_string(outcome.create)};
        for (const std::string& line : outcome.disagreements)
            out.push_back("! " + line);
        return out;
    });
    row_outcome_t outcome;
    outcome.lookup = outcome.mkdir = outcome.create = -1;
    for (const std::string& line : lines) {
        if (line.compare(0, 2, "= ") == 0)
            std::sscanf(line.c_str() + 2, "%d %d %d", &outcome.lookup, &outcome.mkdir, &outcome.create);
        else
            outcome.disagreements.push_back(line.substr(2));
    }
    return outcome;
}

// A path of exactly `length` bytes to `name` in `dir`, padded with "./".
std::string path_of_length(const std::string& dir, const std::string& name, std::size_t length)
{
    std::string path = dir + "/";
    while (path.size() + 2 + name.size() <= length)
        path += "./";
    if (path.size() + name.size() < length)
        path += "/";
    return path + name;
}

TEST(Way, PathsOnWhichTheWalkOncePartedFromTheKernelAgreeWithIt)
{
    tavik_test::temp_dir_t temp("tavik-way");
    cwd_guard_t cwd;
    const std::string t = temp.path().string();
    const auto at = [&t](const std::string& name) { return t + "/" + name; };
    ASSERT_EQ(0, ::chmod(t.c_str(), 0755));
    tavik_test::write_file(at("f"), "");
    ASSERT_EQ(0, ::mkfifo(at("fifo").c_str(), 0644));
    ASSERT_EQ(0, ::mkdir(at("d").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(at("closed").c_str(), 0700));
    ASSERT_EQ(0, ::chmod(at("closed").c_str(), 0600));
    ASSERT_EQ(0, ::mkdir(at("nofollow").c_str(), 0755));
    const std::vector<std::pair<const char*, const char*>> links = {
        {"to-file", "f/"},  {"to-nothing", "new/"}, {"to-fifo", "fifo/"}, {"to-dir", "d/"},
        {"loop", "loop"},   {"dangling", "missing"}, {"file", "f"},       {"into-nofollow", "nofollow/d"},
    };
    for (const auto& link : links)
        ASSERT_EQ(0, ::symlink(link.second, at(link.first).c_str())) << link.first;
    const fd_guard_t f(::open(at("f").c_str(), O_PATH | O_CLOEXEC));
    const fd_guard_t d(::open(at("d").c_str(), O_PATH | O_CLOEXEC));
    const fd_guard_t root(::open("/", O_PATH | O_CLOEXEC));
    ASSERT_LE(0, f.get());
    ASSERT_LE(0, d.get());
    ASSERT_LE(0, root.get());

    // /proc shows a pipe as "pipe:[N]": no path leads there but the kernel's own link.
    int pipe_ends[2];
    ASSERT_EQ(0, ::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK));
    const fd_guard_t pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
    const std::string pipe_link = "/proc/self/fd/" + std::to_string(pipe_write.get());
    ASSERT_EQ(0, ::symlink(pipe_link.c_str(), at("stderr").c_str()));
    const auto through_the_pipe = [&pipe_read](int fd) {
        EXPECT_EQ(4, ::write(fd, "ping", 4));
        char buffer[8] = {};
        EXPECT_EQ(4, ::read(pipe_read.get(), buffer, sizeof buffer));
        EXPECT_EQ("ping", std::string(buffer));
    };

    // An unlinked file shows as "<its path> (deleted)", a name anyone may give another file.
    const fd_guard_t unlinked(::open(at("gone").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_LE(0, unlinked.get());
    ASSERT_EQ(0, ::unlink(at("gone").c_str()));
    tavik_test::write_file(at("gone (deleted)"), "");
    const std::string unlinked_link = "/proc/self/fd/" + std::to_string(unlinked.get());
    const auto into_unlinked = [&unlinked](int fd) {
        EXPECT_EQ(5, ::write(fd, "later", 5));
        char buffer[8] = {};
        EXPECT_EQ(5, ::pread(unlinked.get(), buffer, sizeof buffer, 0));
        EXPECT_EQ("later", std::string(buffer));
    };

    // So is a working directory that was removed.
    ASSERT_EQ(0, ::mkdir(at("gone-cwd").c_str(), 0755));
    const fd_guard_t removed_cwd(::open(at("gone-cwd").c_str(), O_PATH | O_CLOEXEC));
    ASSERT_LE(0, removed_cwd.get());
    ASSERT_EQ(0, ::chdir(at("gone-cwd").c_str()));
    ASSERT_EQ(0, ::rmdir(at("gone-cwd").c_str()));
    ASSERT_EQ(0, ::mkdir(at("gone-cwd (deleted)").c_str(), 0755));

    const mount_guard_t nofollow(at("nofollow"), MS_NOSYMFOLLOW);
    if (nofollow.error == 0) {
        ASSERT_EQ(0, ::mkdir(at("nofollow/d").c_str(), 0755));
        ASSERT_EQ(0, ::symlink("d", at("nofollow/l").c_str()));
    }

    // /proc's own text links are links like any other: /proc/net leads on
    // through "self", two links counted, after a chain of 38 or 39 here.
    for (int i = 1; i < 40; ++i)
        ASSERT_EQ(0, ::symlink(i == 39 ? "/proc/net" : ("c" + std::to_string(i + 1)).c_str(),
                               at("c" + std::to_string(i)).c_str()));
    const fd_guard_t net(::open("/proc/net", O_PATH | O_CLOEXEC));
    ASSERT_LE(0, net.get());

    // Short names for the table's columns.
    const needs_t anyone = needs_t::nothing, mounted = needs_t::mount, other = needs_t::another_user;
    const int none = -1;
    const std::string fits = path_of_length(t, "new", PATH_MAX - 1);
    const std::string too_long = path_of_length(t, "new", PATH_MAX);
    const std::string far_too_long = path_of_length(t, "new", 3 * PATH_MAX);
    const std::vector<parting_row_t> rows = {
        // Links the kernel makes in /proc lead to the object itself, whatever their text says.
        {"a pipe by its /proc link", pipe_link, 0, EEXIST, 0, anyone, pipe_write.get(), through_the_pipe},
        {"a link to a pipe's /proc link", at("stderr"), 0, EEXIST, 0, anyone, pipe_write.get(), through_the_pipe},
        {"a slash after a pipe's /proc link", pipe_link + "/", ENOTDIR, EEXIST, EISDIR, anyone, none, {}},
        {"an unlinked file, \"(deleted)\" beside", unlinked_link, 0, EEXIST, 0, anyone, unlinked.get(), into_unlinked},
        {"in a removed working directory", "/proc/self/cwd/x", ENOENT, ENOENT, ENOENT, anyone, none, {}},
        {"a removed working directory", "/proc/self/cwd", 0, EEXIST, EISDIR, anyone, removed_cwd.get(), {}},
        {"the root by /proc", "/proc/self/root", 0, EEXIST, EISDIR, anyone, root.get(), {}},
        {"into the tree from the root by /proc", "/proc/self/root" + at("new"), ENOENT, 0, 0, anyone, none, {}},
        {"38 links, then /proc's text links", at("c2"), 0, EEXIST, EISDIR, anyone, net.get(), {}},
        {"39 links, then /proc's text links", at("c1"), ELOOP, EEXIST, ELOOP, anyone, none, {}},
        // A mount that follows no link refuses each link on it, wherever it stands in the path.
        {"nosymfollow: a link last", at("nofollow/l"), ELOOP, EEXIST, ELOOP, mounted, none, {}},
        {"nosymfollow: a link in the middle", at("nofollow/l/x"), ELOOP, ELOOP, ELOOP, mounted, none, {}},
        {"nosymfollow: a link, a slash after it", at("nofollow/l/"), ELOOP, EEXIST, EISDIR, mounted, none, {}},
        {"nosymfollow: a link elsewhere into it", at("into-nofollow/x"), ENOENT, 0, 0, mounted, none, {}},
        // Only the path as given counts against PATH_MAX, with its NUL.
        {"PATH_MAX - 1 bytes", fits, ENOENT, 0, 0, anyone, none, {}},
        {"PATH_MAX bytes", too_long, ENAMETOOLONG, ENAMETOOLONG, ENAMETOOLONG, anyone, none, {}},
        {"three times PATH_MAX bytes", far_too_long, ENAMETOOLONG, ENAMETOOLONG, ENAMETOOLONG, anyone, none, {}},
        // A slash that ends a link's target asks for a directory, as one after the path's last name does.
        {"a link to \"f/\", a file", at("to-file"), ENOTDIR, EEXIST, EISDIR, anyone, none, {}},
        {"a link to \"new/\", nothing", at("to-nothing"), ENOENT, EEXIST, EISDIR, anyone, none, {}},
        {"a link to \"fifo/\"", at("to-fifo"), ENOTDIR, EEXIST, EISDIR, anyone, none, {}},
        {"a link to \"d/\", a directory", at("to-dir"), 0, EEXIST, EISDIR, anyone, d.get(), {}},
        {"below a link to \"d/\"", at("to-dir/x"), ENOENT, 0, 0, anyone, none, {}},
        {"a slash after a file", at("f/"), ENOTDIR, EEXIST, EISDIR, anyone, none, {}},
        {"a FIFO without reader", at("fifo"), 0, EEXIST, ENXIO, anyone, none, {}},
        // "." and ".." are looked up too: they take search permission.
        {"\".\" in a directory closed to the user", at("closed/."), EACCES, EACCES, EACCES, other, none, {}},
        {"\"..\" from a directory closed to the user", at("closed/.."), EACCES, EACCES, EACCES, other, none, {}},
        {"a directory closed to the user", at("closed"), 0, EEXIST, EISDIR, other, none, {}},
        // mkdir never follows its last name: whatever stands there is in the way.
        {"a link that loops", at("loop"), ELOOP, EEXIST, ELOOP, anyone, none, {}},
        {"a dangling link", at("dangling"), ENOENT, EEXIST, 0, anyone, none, {}},
        {"a link to a file", at("file"), 0, EEXIST, 0, anyone, f.get(), {}},
    };
    const inventory_t before = inventory(t);
    for (const parting_row_t& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ": " + shown_path(row.path));
        if (row.needs == needs_t::mount && nofollow.error != 0) {
            std::cout << "[  SKIPPED ] \"" << row.name << "\": a tmpfs mount with nosymfollow: "
                      << errno_name(nofollow.error) << " (needs root or CAP_SYS_ADMIN)\n";
            continue;
        }
        if (row.needs == needs_t::another_user && ::geteuid() != 0) {
            std::cout << "[  SKIPPED ] \"" << row.name << "\": becoming user " << another_user << " needs root\n";
            continue;
        }
        const row_outcome_t outcome = row.needs == needs_t::another_user
                                          ? outcome_as_another_user(row.path)
                                          : outcome_of(compare_calls(row.path, row.opened), row.path);
        expect_agreement(outcome.disagreements);
        EXPECT_EQ(errno_name(row.lookup), errno_name(outcome.lookup)) << "open O_PATH";
        EXPECT_EQ(errno_name(row.mkdir), errno_name(outcome.mkdir)) << "mkdir";
        EXPECT_EQ(errno_name(row.create), errno_name(outcome.create)) << "open O_CREAT";
        if (row.reaches >= 0) {
            struct stat st;
            ASSERT_EQ(0, ::fstat(row.reaches, &st));
            EXPECT_TRUE(is_object(outcome.reached, st)) << "reached " << shown(outcome.reached);
        }
    }
    // Whatever a row made was removed again; nothing was made in the "(deleted)" stand-ins.
    EXPECT_EQ("", put_back(t, before));
    EXPECT_TRUE(tavik_test::entry_names(at("gone-cwd (deleted)")).empty());
    EXPECT_EQ("", tavik_test::read_file(at("gone (deleted)")));
}

} // namespace
