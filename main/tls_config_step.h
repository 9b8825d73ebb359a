#pragma once
// Texts of the configuration step that MakeTLSConn reports itself.
#include <string>

#include "platform/error.h"

// The empty-CA error: the first check of MakeTLSConn, before anything is created.
platform::Error emptyCaError(const std::string& addr);
