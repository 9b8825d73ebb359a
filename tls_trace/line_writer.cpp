#include "tls_trace/line_writer.h"
