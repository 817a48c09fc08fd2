#pragma once

// The typed cause of a streaming upload's finish that failed because the
// upload had been aborted; its text is "upload cancelled". Apart from the
// rest of the upload so the recorder can recognise it cheaply.

#include "core/error.hpp"

namespace zolmi::service {

struct UploadCancelled {};
core::Error upload_cancelled_error();

}  // namespace zolmi::service
