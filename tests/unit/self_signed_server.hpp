// A TLS 1.3 server context with a throw-away self-signed certificate for "localhost", for tests
// that play the server themselves.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace net {

// Returns an owning pointer, so the context is freed with it. Each call makes a new key and
// certificate, valid for one hour from the call.
inline std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> selfSignedServerContext() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                            SSL_CTX_free);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, and the certificate's own key signs it, after every
  // field is filled in.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(context.get(), cert);
  SSL_CTX_use_PrivateKey(context.get(), key);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_3_VERSION);
  // The context holds its own references to both, so the local ones are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return context;
}

}  // namespace net
