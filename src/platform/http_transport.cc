#include "platform/http_transport.h"

#include "base/text.h"

namespace orvak::platform {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return "";
}

}  // namespace orvak::platform
