#pragma once
// The observer that writes the "VORN DEBUG " lines through the printer.
#include "tls_trace/trace_points.h"

namespace trace {

// The process-wide line writer (stateless; safe from any thread).
const Observer& lineWriter();

}  // namespace trace
