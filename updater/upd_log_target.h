// The log settings of the configuration: the threshold and the target.
#pragma once

#include <boost/shared_ptr.hpp>

#include "cf_log.h"
#include "update_config.pb.h"

int to_cf_log_level(nx::LogLevel value);

// The target that the log settings ask for, or an empty pointer for a type
// that names none (AUTO and unknown types). A log file is opened as open(2)
// with O_CREAT|O_APPEND would open it, through a checked way: a directory or
// link on it that another user could change, and another user's file or a
// hard link in a directory that others may write, are refused with
// EC_PERMISSION_DENIED after an Error line.
boost::shared_ptr<cf_log_t> make_log_target(const nx::Log& log);
