#include "main/options.h"

Options options;
std::string RootCA, ClientCert, ClientKey, VekServerConnStr, SslConnStr;

void argParse(int, char**) {}
