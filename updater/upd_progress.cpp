/*
 * reset starts a stage without notifying; step stores the count and file name, then fires
 * changed_signal with the whole record.
 */
#include "upd_progress.h"

namespace upd {

void update_progress_t::reset(uint32_t new_stage, uint32_t new_total)
{
    stage = new_stage;
    total = new_total;
    processed = 0;
    current_file.clear();
}

void update_progress_t::step(uint32_t new_processed, const std::string& file)
{
    processed = new_processed;
    current_file = file;
    changed_signal(*this);
}

} // namespace upd
