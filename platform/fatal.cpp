/*
 * Reports one last error and stops the process without cleanup.
 */
#include "platform/fatal.h"

#include <unistd.h>

#include "platform/printer.h"

namespace platform {

void fatal(const Error& err) {
  writeWhole(2, "panic: " + err.message() + "\n");
  ::_exit(2);
}

}  // namespace platform
