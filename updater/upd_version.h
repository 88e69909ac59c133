// The program version: printed by --version, logged when a run starts and
// carried in the User-Agent header.
#pragma once

extern const char upd_version[];
