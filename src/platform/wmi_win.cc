/*
 * Runs WQL queries against the local ROOT\CIMV2 namespace through COM. QueryWmi first builds the
 * query text with WqlQuery, so a bad class or property fails before any COM work. It then sets up
 * COM for the calling thread, connects through a locator, sets the proxy's security and walks the
 * result enumerator one row at a time. ComPtr releases each interface when it leaves scope and
 * Uninit balances a successful CoInitializeEx, so every early return frees what was obtained so
 * far.
 */
#include "platform/wmi.h"

#include <windows.h>
#include <comdef.h>
#include <wbemidl.h>

#include <cstdio>

#include "platform/win_text.h"

namespace orvak::platform {
namespace {

// Owns one COM interface pointer for the length of a scope; operator& hands out the raw pointer's
// address so that COM out-parameters fill it directly.
template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// The two WMI codes become the shared texts, so both platforms report an unknown class or a bad
// query alike; any other code becomes the step's name and the code as 0x and eight hex digits.
std::string HResultText(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  if (hr == static_cast<HRESULT>(WBEM_E_INVALID_CLASS)) return kWmiInvalidClass;
  if (hr == static_cast<HRESULT>(WBEM_E_INVALID_QUERY)) return kWmiInvalidQuery;
  return std::string(what) + " failed: " + code;
}

// A property value as text: strings as they are, numbers in decimal, null empty.
std::string VariantText(VARIANT& v) {
  if (v.vt == VT_NULL || v.vt == VT_EMPTY) return "";
  // A null BSTR counts as empty; the length comes from SysStringLen rather than a terminator.
  if (v.vt == VT_BSTR) return Narrow(v.bstrVal ? std::wstring_view(v.bstrVal, SysStringLen(v.bstrVal)) : L"");
  VARIANT text;
  VariantInit(&text);
  std::string out;
  // Any other type (numbers, booleans) is converted into a separate variant; a failed conversion
  // leaves the text empty rather than failing the query.
  if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR)) && text.bstrVal) {
    out = Narrow(std::wstring_view(text.bstrVal, SysStringLen(text.bstrVal)));
  }
  VariantClear(&text);
  return out;
}

}  // namespace

Result<std::vector<WmiRecord>> QueryWmi(std::string_view wmi_class, const std::vector<std::string>& properties,
                                        const std::optional<WqlCondition>& condition) {
  auto text = WqlQuery(wmi_class, properties, condition);
  if (!text) return std::unexpected(text.error());
  // COM is set up per call: module workers run on threads of their own.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means the thread already runs COM in another mode; COM is usable then, but
  // this call did not initialize it and must not uninitialize it.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return Fail(HResultText("CoInitializeEx", init));
  struct Uninit {
    bool active;
    ~Uninit() {
      if (active) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};
  // Already set by an earlier call of this process: RPC_E_TOO_LATE is fine.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);

  ComPtr<IWbemLocator> locator;
  HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator));
  if (FAILED(hr)) return Fail(HResultText("CoCreateInstance(WbemLocator)", hr));
  ComPtr<IWbemServices> services;
  BSTR ns = SysAllocString(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
  SysFreeString(ns);
  if (FAILED(hr)) return Fail(HResultText("ConnectServer", hr));
  hr = CoSetProxyBlanket(services.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return Fail(HResultText("CoSetProxyBlanket", hr));

  BSTR language = SysAllocString(L"WQL");
  BSTR query = SysAllocString(Widen(*text).c_str());
  ComPtr<IEnumWbemClassObject> rows;
  // Forward-only with immediate return: rows are fetched as Next asks for them, and the enumerator
  // cannot be rewound.
  hr = services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows);
  SysFreeString(language);
  SysFreeString(query);
  if (FAILED(hr)) return Fail(HResultText("ExecQuery", hr));

  std::vector<WmiRecord> out;
  while (true) {
    ComPtr<IWbemClassObject> row;
    ULONG returned = 0;
    // Asks for one row and waits without limit; at the end of the rows the call succeeds with
    // returned set to 0, which ends the loop.
    hr = rows->Next(WBEM_INFINITE, 1, &row, &returned);
    if (FAILED(hr)) return Fail(HResultText("IEnumWbemClassObject::Next", hr));
    if (returned == 0) break;
    WmiRecord record;
    for (const auto& p : properties) {
      VARIANT value;
      VariantInit(&value);
      std::string text;
      // A property the row cannot give stays empty; the record keeps each name as it was asked
      // for.
      if (SUCCEEDED(row->Get(Widen(p).c_str(), 0, &value, nullptr, nullptr))) text = VariantText(value);
      VariantClear(&value);
      record.properties.emplace_back(p, std::move(text));
    }
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace orvak::platform
