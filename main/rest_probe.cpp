#include "main/rest_probe.h"

#include <array>

#include "http/client.h"
#include "http/early_conn.h"
#include "main/options.h"
#include "main/tls_probe.h"
#include "platform/dialer.h"
#include "platform/escape.h"
#include "platform/fatal.h"
#include "platform/printer.h"
#include "platform/read_file.h"
#include "tls_trace/line_writer.h"

namespace {

// Reads the body as it arrives, never past `limit` (negative: to its end).
platform::Error readBody(http::Body& body, int64_t limit, std::string& bod) {
  std::array<uint8_t, 32 * 1024> chunk;
  while (limit < 0 || static_cast<int64_t>(bod.size()) < limit) {
    size_t want = chunk.size();
    // Shrinks the last read so that it ends at the limit: with a limit of 40000 and a full first
    // chunk of 32768 bytes, the second read asks for at most 7232.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit) - bod.size());
    auto r = body.read(std::span<uint8_t>(chunk.data(), want));
    if (r.err) return r.err;
    if (r.value == 0) break;
    bod.append(reinterpret_cast<const char*>(chunk.data()), r.value);
  }
  return {};
}

// The fatal stop, once this probe's turn has come (`start` open), so that all
// that comes before it in the output is out.
[[noreturn]] void fatalInTurn(platform::StartSignal* start, const platform::Error& err) {
  if (start) (void)start->wait();
  platform::fatal(err);
}

platform::Bytes readInTurn(platform::StartSignal* start, const std::string& path) {
  auto file = platform::readFile(path);
  if (file.err) fatalInTurn(start, file.err);
  return std::move(file.value);
}

}  // namespace

platform::Result<http::Url> vekServerUrl(const std::string& connStr) {
  std::string urlStr = fmt::format("https://{}", connStr);
  auto url = http::parseUrl(urlStr);
  if (url.err) return url;
  url.value.path = "/pools/default";
  return url;
}

platform::Error parseBody(const std::shared_ptr<http::Response>& res,
                          std::optional<JsonObject>* out) {
  if (!res || !res->body) return {};
  struct Closer {
    http::Body& body;
    ~Closer() { body.close(); }
  } closer{*res->body};

  if (res->contentLength == 0) return platform::Error("DNE");

  std::string bod;
  if (platform::Error err = readBody(*res->body, res->contentLength, bod)) {
    platform::out("Failed to read response body, err={}\n res={}\n", err, http::dumpResponse(*res));
    return err;
  }
  platform::out("REST request statuscode {}\n", res->statusCode);
  if (!out) return {};

  platform::Error err = decodeJson(bod, out);
  if (!err) return {};
  // The body is the server's text, printed as it is but for what would drive the
  // terminal.
  std::string shown = platform::escapeTerminalText(bod);
  if (res->statusCode == 404) {
    // After a redirect the URL is the server's text.
    std::string url =
        res->request ? platform::escapePeerText(res->request->url.text(false)) : "<nil>";
    platform::out(
        "Original REST request ({}) received {} response. The URL may be incorrect or requested "
        "resource no longer exists",
        url, shown);
  } else {
    platform::out("Failed to unmarshal the response as json, err={}, bod={}\n res={}\n", err, shown,
                  http::dumpResponse(*res));
  }
  return err;
}

void testVekServer(std::shared_ptr<platform::StartSignal> start) {
  auto url = vekServerUrl(VekServerConnStr);
  if (url.err) fatalInTurn(start.get(), url.err);

  std::string httpCommand = "GET";
  std::string body;
  auto req = http::newRequest(httpCommand, url.value.text(), body);
  if (req.err) fatalInTurn(start.get(), req.err);

  platform::Bytes certificate = readInTurn(start.get(), RootCA);
  platform::Bytes clientCert = readInTurn(start.get(), ClientCert);
  platform::Bytes clientKey = readInTurn(start.get(), ClientKey);

  // The GET's TCP connection opens while the probe's handshake runs, once the
  // probe's own connection is up (a server that serves one connection at a time
  // takes the probe's first); its handshake waits for the probe's outcome, which
  // picks its settings.
  const bool sendable = !platform::schemeInAddress(VekServerConnStr);
  std::shared_ptr<http::EarlyConnection> early;
  ProbeSchedule schedule{start, [&] {
                           if (sendable) early = http::EarlyConnection::open(url.value);
                         }};
  ProbeResult probe = MakeTLSConn(VekServerConnStr, certificate, clientCert, clientKey, schedule);
  if (probe.err) platform::out("VEK_SERVER MakeTLSConn error: {}\n", probe.err);
  if (probe.conn) {
    platform::out("DEBUG closing connection\n");
    (void)probe.conn->close();
  }

  // Every client handshake of the process is traced, the fallback client's too.
  http::Transport tr{probe.config, &trace::lineWriter(),
                     "the request was sent with the system's trust store and no client "
                     "certificate because the TLS probe above failed"};
  http::Client client(tr, kTimeLimit);
  client.useEarlyConnection(early);
  http::SendResult sent;
  if (platform::Error scheme = platform::schemeInAddress(VekServerConnStr)) {
    // The request URL puts its own "https://" in front of the address, so the
    // address's scheme would be taken for the host: nothing is sent there.
    sent.err = http::requestError(
        *req.value, platform::Error(fmt::format(
                        "not sent (the request URL is built from -vekServer \"{}\"): {}",
                        VekServerConnStr, scheme.message())));
  } else {
    sent = client.send(req.value);
  }
  auto& [res, err] = sent;
  if (err) platform::out("Client.Do returned err {}\n", err);

  std::optional<JsonObject> out = JsonObject{};
  platform::Error parseErr = parseBody(res, &out);
  if (parseErr) platform::out("parseErr returned err {}\n", parseErr);

  // "successfull" (and "Vek_server" against "vek_server" in main.cpp) is the
  // program's own closing line, which scripts match: kept on purpose.
  platform::out("DEBUG Vek_server successfull\n");
}
