#pragma once
#include <string>

// The option record; each field bound to one option, empty until argParse runs.
struct Options {
  std::string rootCertFile;
  std::string clientCertFile;
  std::string clientKeyFile;
  std::string vekServerUrl;
  std::string kvUrl;
};
extern Options options;

// Filled once by argParse, only read afterwards.
extern std::string RootCA;
extern std::string ClientCert;
extern std::string ClientKey;
extern std::string VekServerConnStr;
extern std::string SslConnStr;

// Parses the process arguments; returns with all five globals non-empty or ends
// the process (help: 0; parse error: 2; missing input: 1).
void argParse(int argc, char** argv);
