#include "local/local_state.hpp"

#include "local/local_store.hpp"

namespace zolmi::local {

bool LocalState::may_write_status_of(std::string_view name) {
    if (!busy.load()) return false;
    std::lock_guard lock(job_mutex);
    // No slot while busy: the job's folder is not known, so any may be it.
    return !job || (folder_id(job->folder) == name && !job->last_status_given->load());
}

}  // namespace zolmi::local
