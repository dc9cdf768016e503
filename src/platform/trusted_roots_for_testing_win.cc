/*
 * Adds test CA certificates to the machine's registry Root store and removes them again by SHA-1
 * thumbprint. AddTrustedRootsForTesting splits the PEM text at each END marker, decodes each block
 * and adds it, recording only the certificates it newly added. On a failure it removes those
 * before returning the error, so the store keeps only the roots it held before.
 */
#include "platform/trusted_roots_for_testing.h"

// windows.h before the crypto headers.
#include "platform/win_text.h"

#include <wincrypt.h>

namespace orvak::platform {
namespace {

constexpr char kEnd[] = "-----END CERTIFICATE-----";

// The registry part of the store itself: a removal through the system store's collection
// is not written back under Wine.
HCERTSTORE OpenMachineRoots() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
}

}  // namespace

Result<std::vector<std::string>> AddTrustedRootsForTesting(std::string_view pem) {
  HCERTSTORE store = OpenMachineRoots();
  if (store == nullptr) return Fail(LastError("cannot open the machine's root store"));
  std::vector<std::string> added;
  Result<std::vector<std::string>> out;
  // Each pass takes the text up to and including the next END marker as one block; text after the
  // last marker is ignored, and input without any marker adds nothing and returns an empty list.
  for (size_t end = pem.find(kEnd); end != std::string_view::npos; end = pem.find(kEnd)) {
    // sizeof(kEnd) counts the terminating NUL, hence the - 1 so that only the marker's own
    // characters are covered.
    std::string block(pem.substr(0, end + sizeof(kEnd) - 1));
    pem.remove_prefix(end + sizeof(kEnd) - 1);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      out = Fail(LastError("cannot decode a PEM certificate"));
      break;
    }
    std::string der(size, '\0');
    ::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                           reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    PCCERT_CONTEXT cert = nullptr;
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                            CERT_STORE_ADD_NEW, &cert)) {
      // A root the store already holds is skipped and left out of the list, so a later removal
      // never takes out a root the tests did not bring.
      if (::GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS)) continue;
      out = Fail(LastError("cannot add a root to the machine's store"));
      break;
    }
    // The 20-byte SHA-1 thumbprint, kept as raw bytes in a string, is the key
    // RemoveTrustedRootsForTesting searches by.
    BYTE hash[20];
    DWORD hash_size = sizeof(hash);
    ::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hash_size);
    ::CertFreeCertificateContext(cert);
    added.emplace_back(reinterpret_cast<const char*>(hash), hash_size);
  }
  ::CertCloseStore(store, 0);
  // On failure, the roots added before it are taken out again before the error is returned.
  if (!out) {
    RemoveTrustedRootsForTesting(added);
    return out;
  }
  return added;
}

void RemoveTrustedRootsForTesting(const std::vector<std::string>& thumbprints) {
  HCERTSTORE store = OpenMachineRoots();
  if (store == nullptr) return;
  for (const std::string& t : thumbprints) {
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(t.size()), reinterpret_cast<BYTE*>(const_cast<char*>(t.data()))};
    PCCERT_CONTEXT cert = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    // Deleting frees the context.
    if (cert != nullptr) ::CertDeleteCertificateFromStore(cert);
  }
  ::CertCloseStore(store, 0);
}

}  // namespace orvak::platform
