// The check of the settings the update engine relies on.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "update_config.pb.h"

// Whether a configured path has a root directory, the test every path setting passes.
bool is_absolute_setting(const std::string& value);
// A NUL in a path setting: the check would read the whole text, every system
// call only up to the NUL, so such a value is refused where it enters.
bool has_nul(const std::string& value);
// A value as a log line shows it: each NUL written as "\0", so that the line
// stays one printable line.
std::string shown_value(const std::string& value);

namespace upd {

// Tests the required settings and creates the update directory (mode 0700).
// Logs the first fault and throws EC_BAD_CONFIG; an update directory that
// other users can write to, or that another user than this one and root owns,
// is refused with EC_PERMISSION_DENIED, and so is a directory or link on the
// way to it or to a zone directory that another user could change. A way that
// leads to no directory or cannot be followed to its end, and a download
// directory that holds live files, are EC_BAD_CONFIG.
void check_update_config(const nx::UpdateConfig& config);

// Creates the update directory or one of its zone directories (mode 0700)
// unless something is there already; a failure is logged as a configuration
// fault and throws EC_BAD_CONFIG.
void create_update_dir(const boost::filesystem::path& dir);

} // namespace upd
