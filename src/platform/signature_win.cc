#include "platform/signature.h"

// windows.h before the trust headers.
#include "platform/win_text.h"

#include <softpub.h>
#include <wintrust.h>

namespace orvak::platform {
namespace {

std::string Reason(LONG status) {
  // The trust status constants are HRESULT values, so both sides are compared as unsigned DWORDs.
  switch (static_cast<DWORD>(status)) {
    case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
    case static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN):
    case static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN):
      return "the file is not signed";
    case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
      return "the file was altered after it was signed";
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
      return "the signer is not trusted by this machine (" + SystemErrorText(static_cast<DWORD>(status)) + ")";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "the signer's certificate has expired";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "the signer's certificate was revoked";
    default:
      return "the signature is not valid (" + SystemErrorText(static_cast<DWORD>(status)) + ")";
  }
}

}  // namespace

// The system verifies by itself; there is no verifier program to swap.
std::filesystem::path SetSignatureVerifierForTesting(std::filesystem::path program) { return program; }

MaybeError VerifyFileSignature(const std::filesystem::path& file) {
  if (auto signer = VerifiedSigner(file); !signer) return signer.error();
  return std::nullopt;
}

Result<std::string> VerifiedSigner(const std::filesystem::path& file) {
  const std::string prefix = "signature of " + file.string() + " does not verify: ";
  // A missing file is reported as unreadable rather than through a trust error code.
  if (::GetFileAttributesW(WidePath(file).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Fail(prefix + "the file cannot be read");
  }
  std::wstring path = WidePath(file);
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation is not checked online: the check must not depend on outside services.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Only cached data is used for URL retrieval, so verification makes no network requests.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window handle means no window may be shown.
  LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The signer comes from the state of this very verification, not from a second reading
  // of the file, which could have changed in between.
  std::string signer;
  bool have_signer = false;
  if (status == ERROR_SUCCESS) {
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    // Signer 0 and certificate 0 are the primary signer and its own leaf certificate, not an
    // issuer.
    CRYPT_PROVIDER_SGNR* sgnr = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* cert = sgnr ? ::WTHelperGetProvCertFromChain(sgnr, 0) : nullptr;
    if (cert != nullptr && cert->pCert != nullptr) {
      have_signer = true;
      char oid[] = szOID_COMMON_NAME;
      wchar_t name[512] = {};
      // The count returned includes the terminator, so 1 means no common name: the signer stays
      // empty, yet the check still succeeds.
      if (::CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, oid, name, 512) > 1) signer = Narrow(name);
    }
  }
  // The verify call left state open; this second call with CLOSE releases it before any return.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (status != ERROR_SUCCESS) return Fail(prefix + Reason(status));
  if (!have_signer) return Fail(prefix + "the signer's certificate cannot be read");
  return signer;
}

}  // namespace orvak::platform
