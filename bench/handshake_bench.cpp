// CPU time of full mutual-auth TLS 1.3 handshakes against one local server: our
// client (tls::Conn) versus libssl's client, same certificates, groups and suites.
//
//   handshake_bench PORT PKI_DIR [N]
//
// Each handshake is a fresh TCP connection, a full handshake with the client
// certificate, close_notify and close. The figure is the process's user+system
// CPU time (getrusage), so the server's work is not counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tls/tls.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "handshake_bench: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The caller owns the returned socket. It is a plain blocking one, so both clients wait inside the
// kernel, which costs wall time but little CPU.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor is tested first, so connect is not called when socket() failed and perror still
  // reports that call's errno.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("handshake_bench: connect");
    std::exit(1);
  }
  int one = 1;
  // Nagle's algorithm could hold back a small handshake message until earlier data is
  // acknowledged, which would distort the wall times.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Adds the user and system time of all threads of this process since it started, so only
// differences between two calls are meaningful. A timeval of 1 s and 250000 us becomes 1.25.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Timing {
  double cpu = 0, wall = 0;
};

// Runs `once` n + 1 times but times only the last n. The result is a total, which main adds up and
// divides later.
Timing measure(int n, const std::function<void()>& once) {
  once();  // warm-up: first-use costs (algorithm fetches, page faults) stay out
  double cpu0 = cpuSeconds();
  auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) once();
  Timing t;
  t.cpu = cpuSeconds() - cpu0;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  return t;
}

std::shared_ptr<const tls::Config> ourConfig(const std::string& dir) {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, platform::view(readFile(dir + "/ca.pem")));
  config->rootCAs = pool;
  auto chain = tls::loadKeyPair(platform::view(readFile(dir + "/client.pem")),
                                platform::view(readFile(dir + "/client.key")));
  if (chain.err) {
    std::fprintf(stderr, "handshake_bench: %s\n", chain.err.message().c_str());
    std::exit(2);
  }
  config->certificates = {chain.value};
  // The address that connectTo dials, and the same one that libsslContext sets for its own peer
  // check.
  config->serverName = "127.0.0.1";
  // Rules out a fallback to an older version, and ourHandshake checks the negotiated version
  // again, as the two sides compare only under the same protocol.
  config->minVersion = tls::kVersionTls13;
  return config;
}

// One timed unit of work for our side: connect, handshake, close. Any failure ends the process, so
// a failed handshake cannot enter the averages.
void ourHandshake(int port, const std::shared_ptr<const tls::Config>& config) {
  auto conn = tls::Conn::client(connectTo(port), config);
  if (auto err = conn->handshake()) {
    std::fprintf(stderr, "handshake_bench: our handshake failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  if (conn->connectionState().version != tls::kVersionTls13) {
    std::fprintf(stderr, "handshake_bench: our client did not negotiate TLS 1.3\n");
    std::exit(1);
  }
  (void)conn->close();
}

// Builds the counterpart of ourConfig from the same three files. The caller owns the context and
// main frees it after the last round.
SSL_CTX* libsslContext(const std::string& dir) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // The chain stops at the first step that fails, so a null context never reaches the setters, and
  // the error queue printed below belongs to that step.
  bool ok =
      ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr) == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx, (dir + "/client.pem").c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, (dir + "/client.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
      // The same offer as ours: NIST groups, P-256 share, AES-128-GCM first.
      SSL_CTX_set1_groups_list(ctx, "P-256:P-384:P-521") == 1 &&
      SSL_CTX_set_ciphersuites(ctx,
                               "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                               "TLS_CHACHA20_POLY1305_SHA256") == 1;
  if (!ok) {
    ERR_print_errors_fp(stderr);
    std::exit(2);
  }
  // Makes a failed certificate or address check abort the handshake. By default a libssl client
  // carries on regardless of the result.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Each handshake starts from a new SSL object with no session set, and none is cached here, so
  // there is no resumption to skip the certificate work.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), "127.0.0.1");
  return ctx;
}

void libsslHandshake(int port, SSL_CTX* ctx) {
  int fd = connectTo(port);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "handshake_bench: libssl handshake failed\n");
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  // Called once, so it sends our alert without waiting for the server's.
  SSL_shutdown(ssl);  // close_notify, as ours sends
  SSL_free(ssl);
  // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it.
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: handshake_bench PORT PKI_DIR [N]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string dir = argv[2];
  int n = argc > 3 ? std::atoi(argv[3]) : 500;
  tls::initCrypto();

  // Both configurations are built once, before any timing, so reading and parsing the PEM files is
  // in neither figure.
  auto config = ourConfig(dir);
  SSL_CTX* ctx = libsslContext(dir);
  // Alternate the sides in rounds so that drift of the machine hits both alike.
  Timing ours, theirs;
  const int rounds = 4;
  for (int r = 0; r < rounds; ++r) {
    // Integer division: N = 10 gives 2 timed handshakes per side and round, plus the warm-up one
    // that each measure call adds.
    Timing a = measure(n / rounds, [&] { ourHandshake(port, config); });
    Timing b = measure(n / rounds, [&] { libsslHandshake(port, ctx); });
    ours.cpu += a.cpu;
    ours.wall += a.wall;
    theirs.cpu += b.cpu;
    theirs.wall += b.wall;
  }
  SSL_CTX_free(ctx);
  // The number really timed, so the averages stay right when N is not a multiple of 4: 10 gives 8.
  int done = (n / rounds) * rounds;
  std::printf("handshakes per side: %d (TLS 1.3, ECDHE P-256, ECDSA P-256 server and client)\n",
              done);
  std::printf("ours:   %.3f ms CPU, %.3f ms wall per handshake\n", 1e3 * ours.cpu / done,
              1e3 * ours.wall / done);
  std::printf("libssl: %.3f ms CPU, %.3f ms wall per handshake\n", 1e3 * theirs.cpu / done,
              1e3 * theirs.wall / done);
  // Below 1 means our client used less CPU than libssl's.
  std::printf("CPU ratio ours/libssl: %.2f\n", ours.cpu / theirs.cpu);
  return 0;
}
