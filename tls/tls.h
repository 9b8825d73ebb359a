#pragma once
// The TLS client as the HTTP client and the probes use it: the configuration, the
// connection, libcrypto set-up, and the client key pair and CA pool loaders.
// Nothing else of tls/ is included from outside tls/.
#include "tls/config.h"
#include "tls/conn.h"
#include "tls/crypto/init.h"
#include "tls/x509/keypair.h"
#include "tls/x509/pem.h"
