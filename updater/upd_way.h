// The way to a path, walked one name at a time through directory descriptors
// as the kernel resolves it, and judged on the way: who could change a
// directory or link it passes. What is made or opened at the end is made or
// opened at the descriptor the walk holds, so it is what was judged.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "upd_utils.h"

namespace upd {

// Why a directory, link or file is not trusted; each text follows the quoted path.
extern const char writable_by_others[];
extern const char owned_by_another_user[];
extern const char more_than_one_link[];

// Root and this process's own user.
bool trusted_owner(uid_t uid);
// A directory on the way: whoever may rename or replace an entry there
// decides what the next name leads to. nullptr when that is only root or us.
const char* untrusted_way(const struct stat& st);
bool same_directory(const struct stat& a, const struct stat& b);
// The path of `name` in the directory shown as `dir`.
std::string entry_path(const std::string& dir, const std::string& name);

// How a walk along a path ended.
enum class way_end_t {
    directory, // the path leads to a directory
    other,     // it meets something else, at its end or where it goes on (ENOTDIR)
    absent,    // a name on the way is not there (ENOENT)
    failed,    // a lookup failed or the links loop: nothing beyond is known
    refused,   // a checked walk met a directory or link that another user could change
};

// A directory a name was looked up in, by its path without links.
struct passed_t {
    std::string shown;
    struct stat st;
};

struct way_t {
    way_end_t end = way_end_t::failed;
    int error = 0;               // absent, other, failed: what the kernel would answer
    std::string refused_at;      // refused: the directory or link at fault
    const char* fault = nullptr; // refused: why
    bool past_last = false;      // the path's own last name was there (a link, say), so nothing is made in its place
    bool last_absent = false;    // absent: the missing name is the path's own last one, no link in between
    bool at_last = false;        // the latest lookup was of the last name to resolve
    bool slash = false;          // at_last: that name asks for a directory (a slash follows it)
    bool by_kernel = false;      // other at_last: `name` is a link of /proc that the kernel follows itself
    std::string name;            // the latest name looked up
    fd_guard_t at{-1};           // O_PATH: the directory reached, or the one in which `name` was looked up
    struct stat found {};        // directory: what the path leads to; other at its end: what it leads to
    struct stat holder {};       // the directory in which `name` was looked up
    int found_zone = -1;         // in place of `found`: a zone directory not made yet (see stand_ins_t)
    int holder_zone = -1;        // in place of `holder`
    std::vector<passed_t> passed; // every directory a name was looked up in
};

// Whether a walk judges every directory and link it passes.
enum class trust_t { checked, unchecked };

// What the walk stands in for at the last name: a lookup (stat, open with
// O_PATH), or an open(2) with O_CREAT, for which a last name with a slash
// after it is a directory, EISDIR, before it is even looked up.
enum class last_t { look_up, create };

// The zone directories not made yet: a walk that meets one of their names
// missing in the update directory goes on as if the run had made it there,
// empty. Where a live setting would lead once the run made the zone directory
// is where it leads already.
struct stand_ins_t {
    struct stat update;
    std::vector<int> zones; // indexes into zone_dir_names
};

// Follows a path as the kernel resolves it: ".." from the directory actually
// reached, the links of /proc that lead to an object (cwd, fd/N) followed by
// the kernel itself, none on a mount that
// follows no link, no limit on how long the resolved path grows. Checked, it
// stops at the first directory in which a name is looked up, and the first
// link, that another user could change. Relative paths start at the working
// directory (unchecked walks only).
way_t follow_way(const std::string& path, trust_t trust, const stand_ins_t* stand_ins = nullptr,
                 last_t last = last_t::look_up);

// What open(2) with O_PATH answers for the walked path: 0, when it reaches
// `found`, or the errno.
int lookup_answer(const way_t& way);

// What mkdir(2) answers for the walked path before it makes anything: 0 when
// the path's own last name is missing in the directory the walk holds, where
// it is then to be made; EEXIST when that name is there, wherever it leads.
int mkdir_answer(const way_t& way);

// open(2) with O_CREAT and `flags` for a path walked with last_t::create: a
// new file (O_EXCL) where the last name is missing, the file there (never
// through a link planted meanwhile) or the object a /proc link leads to.
// -1 with errno on failure; `changed` says that the name changed since the
// walk (taken meanwhile, or a link now), so that it may be walked afresh.
int open_at_way(const way_t& way, int flags, mode_t mode, bool& changed);

} // namespace upd
