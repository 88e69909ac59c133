// Applying the configuration's log settings and checking the settings the
// update engine relies on.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "cf_log.h"
#include "update_config.pb.h"

int to_cf_log_level(nx::LogLevel value);

// The target that the log settings ask for, or an empty pointer for a type
// that names none (AUTO and unknown types).
boost::shared_ptr<cf_log_t> make_log_target(const nx::Log& log);

// Whether a configured path has a root directory, the test every path setting passes.
bool is_absolute_setting(const std::string& value);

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
