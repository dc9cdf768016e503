/*
 * Sends the inventory in one PUT to the machine's startupinfo path and turns any failure into an
 * error. When the backend answers with a status it does not accept, the inventory is also logged.
 */
#include "inventory/submit_startup.h"

#include <cstdio>

#include "base/json.h"
#include "base/notation.h"
#include "base/text.h"
#include "core/locations.h"
#include "core/log.h"
#include "http/client.h"

namespace orvak::inventory {
namespace {

// Caps the bytes of the reply and of the dump that are quoted in the error text.
constexpr size_t kQuotedReplyBytes = 200;

}  // namespace

MaybeError SubmitStartupInfo(const core::AgentState& state, const StartupInfo& info) {
  core::TraceScope trace("SubmitStartupInfo");
  http::Client client = http::ConfigureBaseClient();
  if (state.Enabled) {
    // An enabled machine must identify itself; without its pair nothing is sent.
    auto mtls = http::ConfigureMTLSClient();
    if (mtls.error) return mtls.error;
    client = std::move(mtls.client);
  }
  auto reply = client.Send(http::Request{.method = "PUT",
                                         .url = http::ApiUrl(kStartupInfoPath),
                                         .path_params = {{"machineID", state.MachineID}},
                                         .json_body = json::EncodeRecord(info)});
  if (!reply) return reply.error();
  // The accepted range includes 300: 204 and 300 pass, while 199 and 301 fail.
  if (reply->status >= 200 && reply->status <= 300) return std::nullopt;
  // Rendered once and used for both the log line and the error.
  const std::string dump = SourceNotation(info);
  core::Log(core::kInfo, "Submitted error startupinfo body: " + dump, core::kCoreModule, state);
  return Error("Received a not valid return code from startupinfo service: " +
               CutBytes(TrimSpace(reply->body), kQuotedReplyBytes) + " - body: " + CutBytes(dump, kQuotedReplyBytes));
}

}  // namespace orvak::inventory
