#pragma once

// The studio record as the payload of "studio-recording-updated": its
// compact form, with the companions' contents moved in as they are held
// (their validated texts are not copied again on the way).

#include "core/json.hpp"
#include "recording/recording_records.hpp"

namespace zolmi::recording {

core::json::OrderedValue studio_record_payload(StudioRecordingDto record);

}  // namespace zolmi::recording
