#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace net {

// The process-wide trusted roots: the first readable system bundle file (or SSL_CERT_FILE)
// plus every certificate file in the system certificate directories (or the ":"-separated
// SSL_CERT_DIR). Built on the first call, then only read. Never null; may hold no roots.
X509_STORE* sharedRootStore();

// Makes every connection made from ctx verify its peer against the shared roots, and refuse a
// leaf certificate that names its host only in the subject common name (no DNS or IP
// subjectAltName). The host name itself is checked by the caller (with SSL_set1_host or its verify
// parameters).
void trustSharedRoots(SSL_CTX* ctx);

}  // namespace net
