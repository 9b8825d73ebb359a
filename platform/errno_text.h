#pragma once
#include <string>

namespace platform {

// The system's description of an errno value, first letter lower-cased
// ("no such file or directory"), so it reads well after "open PATH: ".
std::string errnoText(int errnum);

}  // namespace platform
