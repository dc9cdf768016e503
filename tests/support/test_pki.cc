/*
 * Builds test certificates with OpenSSL. MakeCertificate takes a new or given key and fills in a
 * random serial, the validity, the subject, the issuer and the extensions, then signs with the
 * issuer's key, or with its own key when there is no issuer. TestCa keeps its certificate, key and
 * their PEM texts in one State that is built once and then shared as const, so copies of a TestCa
 * share one key pair. Issue and its helpers make leaf certificates, and IssueIntermediate makes a
 * CA certificate. In each, chain_pem is the new certificate followed by the issuer's own chain, so
 * a chain grows by one link per level.
 */
#include "tests/support/test_pki.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace orvak::testing {
namespace {

// Deleters so that unique_ptr releases OpenSSL objects with their own free functions instead of
// delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Reports only the first error in OpenSSL's queue, then clears the whole queue so that a stale
// error cannot show up in a later, unrelated message. When the queue is empty, the message ends
// with ": " and nothing after it.
[[noreturn]] void Throw(std::string_view what) {
  char buf[256] = "";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  throw std::runtime_error("test PKI: " + std::string(what) + ": " + buf);
}

// RSA keys are 2048 bits. Any other KeyKind gets an EC key on P-256.
KeyPtr NewKey(KeyKind kind) {
  KeyPtr key(kind == KeyKind::kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) Throw("key generation");
  return key;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) Throw("writing a certificate");
  char* data = nullptr;
  // The memory BIO's data is not null-terminated, so its returned length sizes the copy, which is
  // taken before BIO_free releases the buffer.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written without a cipher or passphrase, so the PEM is a plain PKCS #8 private key.
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Throw("writing a key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Parses the DER signature into r and s and checks that each takes exactly the curve's byte size.
// For P-256, size is (256+7)/8 = 32, and an r whose top byte is zero has BN_num_bytes 31, so the
// result is false.
bool FullLengthEcdsa(const X509* cert, int curve_bits) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  const unsigned char* der = ASN1_STRING_get0_data(signature);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
  if (sig == nullptr) Throw("reading an ECDSA signature");
  const int size = (curve_bits + 7) / 8;
  const bool full = BN_num_bytes(ECDSA_SIG_get0_r(sig)) == size && BN_num_bytes(ECDSA_SIG_get0_s(sig)) == size;
  ECDSA_SIG_free(sig);
  return full;
}

// ctx gives the issuer and subject certificates that the "hash" and "keyid:always" values read.
// X509_add_ext appends a copy at the end, so the local extension is freed here.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) Throw("extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A new certificate and its key, both owned, handed back so that callers can PEM-encode them and
// keep them.
struct Made {
  CertPtr cert;
  KeyPtr key;
};

// Makes a certificate for a fresh key; self-signed when no issuer is given.
KeyPtr ReadKey(std::string_view pem) {
  // The buffer is read in place, not copied. Only the first private key in the text is read, with
  // no passphrase callback.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) Throw("private key");
  return key;
}

// Only the first certificate in the PEM text is read; anything after it is ignored.
CertPtr ReadCert(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!cert) Throw("certificate");
  return cert;
}

// With issuer and issuer_key null, the certificate is self-signed: its issuer name is its own
// subject, and it is signed with its own key. The public key is set before the extension context
// is built, because the subject key identifier is a hash of it.
Made MakeCertificate(const CertRequest& request, bool is_ca, X509* issuer, EVP_PKEY* issuer_key) {
  KeyPtr key = request.existing_key_pem.empty() ? NewKey(request.key) : ReadKey(request.existing_key_pem);
  CertPtr cert(X509_new());
  if (!cert) Throw("X509_new");
  // Version numbers are zero-based, so 2 marks an X.509 v3 certificate, which extensions require.
  X509_set_version(cert.get(), 2);

  // 63 random bits give a non-negative serial below 2^63, so it stays positive within eight bytes.
  BIGNUM* serial = BN_new();
  if (serial == nullptr || BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) {
    Throw("serial number");
  }
  BN_free(serial);

  // to_time_t drops fractions of a second from both bounds.
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), std::chrono::system_clock::to_time_t(request.not_before)) ==
          nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), std::chrono::system_clock::to_time_t(request.not_after)) ==
          nullptr) {
    Throw("validity");
  }
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!request.common_name.empty() &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1,
                                 0) != 1) {
    Throw("subject");
  }
  // Copying the issuer's subject lets chain building match this certificate to its issuer by name.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // The subject key identifier comes before the authority key identifier. For a self-signed
  // certificate, the issuer in ctx is this same certificate, whose just-added identifier is then
  // the one referred to.
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    // Only RSA leaves get keyEncipherment. EC keys cannot encipher, so they get digitalSignature
    // alone.
    std::string usage = request.key == KeyKind::kRsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                         : "critical,digitalSignature";
    AddExtension(cert.get(), &ctx, NID_key_usage, usage);
    // The default covers both uses, which is what kServerAndClient keeps.
    const char* eku = "serverAuth,clientAuth";
    switch (request.usage) {
      case CertUsage::kServer: eku = "serverAuth"; break;
      case CertUsage::kClient: eku = "clientAuth"; break;
      case CertUsage::kServerAndClient: break;
      case CertUsage::kCodeSigning: eku = "codeSigning"; break;
    }
    AddExtension(cert.get(), &ctx, NID_ext_key_usage, eku);
  }
  std::string san;
  for (const auto& d : request.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : request.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddExtension(cert.get(), &ctx, NID_subject_alt_name, san);

  EVP_PKEY* signer = issuer_key != nullptr ? issuer_key : key.get();
  // Wine's chain engine joins an ECDSA signature's r and s without padding them to the
  // curve's size, and so refuses about one signature in 128 (where either is short): sign
  // again until both are full length. Windows itself pads them.
  for (int attempt = 0;; ++attempt) {
    // Each signing replaces the previous signature, and ECDSA draws a fresh nonce each time, so a
    // retry yields new r and s.
    if (X509_sign(cert.get(), signer, EVP_sha256()) == 0) Throw("signing");
    // Non-EC signers such as RSA keep their first signature.
    if (EVP_PKEY_get_base_id(signer) != EVP_PKEY_EC || FullLengthEcdsa(cert.get(), EVP_PKEY_get_bits(signer))) break;
    // attempt runs from 0 to 100, so 101 signatures are tried before giving up.
    if (attempt == 100) Throw("no full-length ECDSA signature in 100 attempts");
  }
  return {std::move(cert), std::move(key)};
}

}  // namespace

// Filled in once and then shared as const, so the references returned by the accessors stay valid
// while any TestCa copy holds this state.
struct TestCa::State {
  CertPtr cert;
  KeyPtr key;
  std::string cert_pem;
  std::string key_pem;
  std::string chain_pem;
};

// A self-signed root, valid from one day ago to 3650 days ahead. Its chain is its own certificate
// alone.
TestCa::TestCa(std::string_view common_name, KeyKind key) {
  CertRequest request;
  request.common_name = std::string(common_name);
  request.not_before = std::chrono::system_clock::now() - std::chrono::days(1);
  request.not_after = std::chrono::system_clock::now() + std::chrono::days(3650);
  request.key = key;
  Made made = MakeCertificate(request, /*is_ca=*/true, nullptr, nullptr);
  auto state = std::make_shared<State>();
  state->cert_pem = ToPem(made.cert.get());
  state->key_pem = ToPem(made.key.get());
  state->chain_pem = state->cert_pem;
  state->cert = std::move(made.cert);
  state->key = std::move(made.key);
  state_ = std::move(state);
}

TestCa::TestCa(std::shared_ptr<const State> state) : state_(std::move(state)) {}

// Both PEM texts are re-encoded from the parsed objects, so cert_pem and key_pem hold OpenSSL's
// output form, not the input verbatim. The chain is only this certificate, as for a root.
TestCa TestCa::Load(std::string_view cert_pem, std::string_view key_pem) {
  auto state = std::make_shared<State>();
  state->cert = ReadCert(cert_pem);
  state->key = ReadKey(key_pem);
  state->cert_pem = ToPem(state->cert.get());
  state->key_pem = ToPem(state->key.get());
  state->chain_pem = state->cert_pem;
  return TestCa(std::shared_ptr<const State>(std::move(state)));
}

const std::string& TestCa::cert_pem() const { return state_->cert_pem; }
const std::string& TestCa::key_pem() const { return state_->key_pem; }
const std::string& TestCa::chain_pem() const { return state_->chain_pem; }

// The leaf is signed with this CA's key, and its chain ends with this CA's chain, root included.
IssuedCert TestCa::Issue(const CertRequest& request) const {
  Made made = MakeCertificate(request, /*is_ca=*/false, state_->cert.get(), state_->key.get());
  IssuedCert out;
  out.cert_pem = ToPem(made.cert.get());
  out.key_pem = ToPem(made.key.get());
  out.chain_pem = out.cert_pem + state_->chain_pem;
  return out;
}

IssuedCert TestCa::IssueServer(std::string_view host) const {
  CertRequest request;
  request.common_name = std::string(host);
  request.dns_names = {std::string(host)};
  if (host != "localhost") request.dns_names.push_back("localhost");
  request.ip_addresses = {"127.0.0.1", "::1"};
  request.usage = CertUsage::kServer;
  return Issue(request);
}

// The defaults from CertRequest apply: valid from an hour ago to 365 days ahead, with a new P-256
// key.
IssuedCert TestCa::IssueClient(std::string_view common_name) const {
  CertRequest request;
  request.common_name = std::string(common_name);
  request.usage = CertUsage::kClient;
  return Issue(request);
}

IssuedCert TestCa::IssueClient(std::string_view common_name, std::chrono::system_clock::time_point not_before,
                               std::chrono::system_clock::time_point not_after) const {
  CertRequest request;
  request.common_name = std::string(common_name);
  request.not_before = not_before;
  request.not_after = not_after;
  request.usage = CertUsage::kClient;
  return Issue(request);
}

TestCa TestCa::IssueIntermediate(std::string_view common_name) const {
  CertRequest request;
  request.common_name = std::string(common_name);
  request.not_before = std::chrono::system_clock::now() - std::chrono::days(1);
  request.not_after = std::chrono::system_clock::now() + std::chrono::days(3650);
  Made made = MakeCertificate(request, /*is_ca=*/true, state_->cert.get(), state_->key.get());
  auto state = std::make_shared<State>();
  state->cert_pem = ToPem(made.cert.get());
  state->key_pem = ToPem(made.key.get());
  state->chain_pem = state->cert_pem + state_->chain_pem;
  state->cert = std::move(made.cert);
  state->key = std::move(made.key);
  return TestCa(std::move(state));
}

}  // namespace orvak::testing
