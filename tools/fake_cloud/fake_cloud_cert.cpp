// Self-signed certificates for the stand-in's HTTPS, made with OpenSSL's own API so that tests
// need no tool on PATH.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "tools/fake_cloud/fake_cloud.h"

namespace orrery {
namespace {

// Deleter for unique_ptr that calls the OpenSSL free function given as the template argument, so
// each handle below is released on every exit path, including when check throws.
template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO_free_all>>;
using Bn = std::unique_ptr<BIGNUM, Free<BN_free>>;

// Turns an OpenSSL failure into a runtime_error naming the step, such as "certificate: signing
// failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what + " failed");
}

void add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both x, so a value like "hash" for the key identifier is computed from
  // this certificate's own public key. It must already be set, which is why make_certificate calls
  // X509_set_pubkey first.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, "extension");
  check(X509_add_ext(x, ext.get(), -1) == 1, "adding an extension");
}

// The file is opened in mode "w", which truncates it. The callback must return 1 on success.
void write_pem(const std::string& path, const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new_file(path.c_str(), "w"));
  check(bio != nullptr, ("opening " + path).c_str());
  check(write(bio.get()) == 1, ("writing " + path).c_str());
}

}  // namespace

void FakeCloud::make_certificate(const std::string& cert_file, const std::string& key_file,
                                 const std::string& alt_names) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  Cert x(X509_new());
  check(x != nullptr, "X509_new");
  // Version value 2 means X.509 v3, which the extensions below require.
  check(X509_set_version(x.get(), 2) == 1, "version");

  // A random serial, so two certificates of the same name never look like one.
  unsigned char raw[16];
  check(RAND_bytes(raw, sizeof raw) == 1, "serial");
  // Clearing the top bit keeps the 16-byte serial positive when it is encoded as an ASN.1 INTEGER.
  raw[0] &= 0x7f;
  Bn serial(BN_bin2bn(raw, sizeof raw, nullptr));
  check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())), "serial");

  // Valid from one hour ago until 7 * 24 * 3600 = 604800 seconds (one week) from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  check(X509_set_pubkey(x.get(), key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("fake cloud"), -1, -1,
                                   0) == 1,
        "subject");
  // Issuer equals subject, so the certificate signs itself.
  check(X509_set_issuer_name(x.get(), name) == 1, "issuer");
  add_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x.get(), NID_subject_key_identifier, "hash");
  add_ext(x.get(), NID_subject_alt_name, alt_names.c_str());
  check(X509_sign(x.get(), key.get(), EVP_sha256()) > 0, "signing");

  // The private key is written unencrypted, since no cipher is given.
  write_pem(key_file, [&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  write_pem(cert_file, [&](BIO* b) { return PEM_write_bio_X509(b, x.get()); });
}

}  // namespace orrery
