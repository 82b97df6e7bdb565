/*
 * Builds one set of trusted root certificates from the system's usual places and makes TLS
 * contexts verify their peers against it. The first `sharedRootStore` call loads one bundle file
 * plus every regular file in the certificate directories; later calls return the same store.
 * `trustSharedRoots` attaches it to a context, along with a callback that also refuses leaf
 * certificates naming no host or address in their subjectAltName.
 */
#include "net/root_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace net {
namespace {

// Order matters: loading stops at the first file that opens.
const std::vector<std::string> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

const std::vector<std::string> kCertDirs = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
    "/system/etc/security/cacerts",
};

std::vector<std::string> splitOnColon(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    // Without a further colon the count is huge and `substr` cuts it to the rest of the text.
    // Empty parts are skipped: "/a::/b" gives "/a" and "/b".
    std::string_view part = text.substr(start, colon - start);
    if (!part.empty()) parts.emplace_back(part);
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

// Adds every PEM certificate in the file; returns whether the file could be read.
bool addPemFile(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return false;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    // The store took its own reference, so this releases only the one from reading.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the read loop always ends on a "no start line" error
  return true;
}

void addFirstReadableBundle(X509_STORE* store, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (addPemFile(store, file)) return;
  }
}

void addDirectory(X509_STORE* store, const std::string& dir) {
  // With `ec` a missing directory yields an empty range instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code statError;
    if (entry.is_regular_file(statError)) addPemFile(store, entry.path().string());
  }
}

X509_STORE* loadRoots() {
  X509_STORE* store = X509_STORE_new();
  const char* certFile = std::getenv("SSL_CERT_FILE");
  const char* certDir = std::getenv("SSL_CERT_DIR");
  // Each variable replaces its own built-in list, with no fallback to it; setting only one leaves
  // the other list in use.
  addFirstReadableBundle(store, certFile ? std::vector<std::string>{certFile} : kBundleFiles);
  for (const std::string& dir : certDir ? splitOnColon(certDir) : kCertDirs)
    addDirectory(store, dir);
  return store;
}

bool hasNameInSubjectAltName(X509* cert) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Without a DNS or IP subjectAltName a host-name check would fall back to the common name.
int refuseCommonNameOnlyLeaf(int preverified, X509_STORE_CTX* ctx) {
  // OpenSSL calls this for each certificate of the chain; depth 0 is the leaf. An earlier failure
  // is passed on unchanged, so this check can only add refusals.
  if (!preverified || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverified;
  if (hasNameInSubjectAltName(X509_STORE_CTX_get_current_cert(ctx))) return 1;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

}  // namespace

X509_STORE* sharedRootStore() {
  // Loaded once, even with several threads calling, and never freed; later changes to the
  // environment have no effect.
  static X509_STORE* const store = loadRoots();
  return store;
}

void trustSharedRoots(SSL_CTX* ctx) {
  // The `set1` form takes a reference of its own, so freeing a context leaves the shared store
  // alive.
  SSL_CTX_set1_cert_store(ctx, sharedRootStore());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, refuseCommonNameOnlyLeaf);
}

}  // namespace net
