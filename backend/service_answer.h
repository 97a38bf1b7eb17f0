// The service's answer to a job request read as the record it must be.
#pragma once

#include "core/json.h"

namespace vemto {

struct HttpResponse;

// The answer's body as a JSON object. Throws std::runtime_error with the text the job's
// failure line carries: a body that is not JSON is quoted (in its own charset), any other
// value is shown as written.
json service_object_answer(const HttpResponse& resp);

}  // namespace vemto
