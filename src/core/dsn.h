#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvak::core {

// SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT_ID
struct Dsn {
  std::string public_key;
  std::string secret_key;  // usually absent
  std::string host;        // with ":PORT" when the DSN names one
  std::string path;        // between host and project id: "" or "/a/b"
  std::string project_id;

  // https://HOST[:PORT][/PATH]/api/PROJECT_ID/envelope/
  std::string EnvelopeUrl() const;
};

Result<Dsn> ParseDsn(std::string_view text);

}  // namespace orvak::core
