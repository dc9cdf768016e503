/*
 * Holds the agent's calls to the backend. It fetches this machine's agent configuration over the
 * mutual-TLS client and stores a changed update channel in the persisted state. It also asks the
 * base client whether the machine is enabled, and fetches a module configuration into a document
 * template the caller supplies. On a client setup failure, send failure or bad status, each call
 * returns a default value together with an Error, so callers must check the error before using the
 * value.
 */
#include "backend/agent_conf.h"

#include "base/text.h"
#include "core/log.h"
#include "core/state.h"
#include "http/client.h"

namespace orvak::backend {


AgentConfResult GetAgentConf(const core::AgentState& state) {
  core::TraceScope trace("GetAgentConf");
  auto mtls = http::ConfigureMTLSClient();
  if (mtls.error) return {AgentBackendConf{}, mtls.error};
  // The machine is identified by this header, since the conf URL carries no machine path.
  mtls.client.AddHeader("OrvakAgent-MachineID", state.MachineID);

  AgentBackendConf conf;
  bool decoded = false;
  auto reply = mtls.client.Send(http::Request{.url = http::ApiUrl("/agent/agent/conf/")}, conf, &decoded);
  if (!reply) return {AgentBackendConf{}, reply.error()};
  // Only exactly 200 is accepted here, unlike the 200 to 300 range the other two calls allow.
  if (reply->status != 200) {
    return {AgentBackendConf{},
            Error("Received a not valid return code from enabled service: " + TrimSpace(reply->body))};
  }
  // A 200 that is not a JSON configuration (a proxy's or portal's page) must not read as
  // "no modules" or as a disabled machine.
  if (!decoded) {
    return {AgentBackendConf{}, Error("agent configuration reply is not JSON (Content-Type \"" +
                                      reply->content_type + "\")")};
  }
  return {conf, std::nullopt};
}

MaybeError ParseAgentConf(core::AgentState state, const AgentBackendConf& conf) {
  core::TraceScope trace("ParseAgentConf");
  // The state is taken by value, so an unchanged channel returns without writing. A changed
  // channel is committed from this copy, and the caller's object keeps the old channel.
  if (conf.AgentChannel == state.UpdateChannel) return std::nullopt;
  state.UpdateChannel = conf.AgentChannel;
  if (auto err = core::CommitState(state)) return Error("Error committing new conf machine state: " + err->text());
  return std::nullopt;
}

EnabledResult CheckIfEnabled(const core::AgentState& state) {
  core::TraceScope trace("CheckIfEnabled");
  auto client = http::ConfigureBaseClient();
  MachineEnabled answer;
  bool decoded = false;
  auto reply = client.Send(
      http::Request{.url = http::ApiUrl("/agent/agent/{machineID}/enabled/"), .path_params = {{"machineID", state.MachineID}}},
      answer, &decoded);
  if (!reply) return {false, reply.error()};
  // A 404 gets its own short error before the general status-range check.
  if (reply->status == 404) return {false, Error("received 404")};
  if (reply->status < 200 || reply->status > 300) {
    return {false, Error("Received a not valid return code from enabled service: " + TrimSpace(reply->body))};
  }
  // An undecoded "yes" or "no" (status 300, an HTML page) is no answer: reading it as "no"
  // would retire the machine.
  if (!decoded) {
    return {false, Error("enabled reply is not JSON (status " + std::to_string(reply->status) + ", Content-Type \"" +
                             reply->content_type + "\")")};
  }
  return {answer.Enabled, std::nullopt};
}

ModuleConfigResult RetriveModuleConfig(const std::string& url, json::Value template_document) {
  auto mtls = http::ConfigureMTLSClient();
  if (mtls.error) return {json::Value(), mtls.error};
  // The reply is decoded into the caller's template document, and that document is what this
  // returns on success.
  json::Value document = std::move(template_document);
  auto reply = mtls.client.Send(http::Request{.url = url}, document);
  if (!reply) return {json::Value(), reply.error()};
  if (reply->status < 200 || reply->status > 300) {
    return {json::Value(),
            Error("Received a not valid return code from agent module configuration service: " + TrimSpace(reply->body))};
  }
  return {document, std::nullopt};
}

}  // namespace orvak::backend
