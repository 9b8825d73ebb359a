#pragma once
// The REST probe.
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/url.h"
#include "main/json.h"
#include "platform/error.h"
#include "platform/start_signal.h"

// Probes the vek server: the TLS probe, then GET /pools/default over HTTPS.
// With `start`, the work begins at once and the probe's time counts from the
// opening of `start` (MakeTLSConn); a fatal stop waits for it.
void testVekServer(std::shared_ptr<platform::StartSignal> start = nullptr);

// The request URL: "https://" and the address, its path set to "/pools/default".
platform::Result<http::Url> vekServerUrl(const std::string& connStr);

// Reads the reply's body (to its declared length, or to its end when none is
// declared), prints the status code and decodes the body into `out`. Closes the
// body on every path. `res` and `out` may be null.
platform::Error parseBody(const std::shared_ptr<http::Response>& res,
                          std::optional<JsonObject>* out);
