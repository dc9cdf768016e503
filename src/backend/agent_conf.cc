#include "backend/agent_conf.h"

#include "base/text.h"
#include "core/log.h"
#include "core/state.h"
#include "http/client.h"

namespace orvak::backend {

json::Value ToJson(const AgentModule& m) {
  json::Value v = json::Value::object();
  v["name"] = m.ModuleName;
  v["description"] = m.Description;
  v["config_url"] = m.ConfigURL;
  return v;
}

MaybeError FromJson(const json::Value& o, AgentModule& out) {
  if (auto e = json::DecodeField(o, "name", out.ModuleName)) return e;
  if (auto e = json::DecodeField(o, "description", out.Description)) return e;
  if (auto e = json::DecodeField(o, "config_url", out.ConfigURL)) return e;
  return std::nullopt;
}

json::Value ToJson(const AgentBackendConf& c) {
  json::Value v = json::Value::object();
  v["machine_id"] = c.MachineID;
  v["pelagora_id"] = c.PelagoraID;
  v["enabled"] = c.Enabled;
  v["agent_channel"] = c.AgentChannel;
  v["submit_startup_minute"] = c.SubmitStartupMinute;
  json::Value modules = json::Value::array();
  for (const auto& m : c.ActiveModules) modules.push_back(ToJson(m));
  v["active_modules"] = modules;
  return v;
}

MaybeError FromJson(const json::Value& o, AgentBackendConf& out) {
  if (auto e = json::DecodeField(o, "machine_id", out.MachineID)) return e;
  if (auto e = json::DecodeField(o, "pelagora_id", out.PelagoraID)) return e;
  if (auto e = json::DecodeField(o, "enabled", out.Enabled)) return e;
  if (auto e = json::DecodeField(o, "agent_channel", out.AgentChannel)) return e;
  if (auto e = json::DecodeField(o, "submit_startup_minute", out.SubmitStartupMinute)) return e;
  if (auto e = json::DecodeField(o, "active_modules", out.ActiveModules)) return e;
  return std::nullopt;
}

json::Value ToJson(const MachineEnabled& m) { return json::Value{{"enabled", m.Enabled}}; }

MaybeError FromJson(const json::Value& o, MachineEnabled& out) { return json::DecodeField(o, "enabled", out.Enabled); }

std::string DefaultNotation(const AgentBackendConf& c) {
  std::string modules;
  for (size_t i = 0; i < c.ActiveModules.size(); ++i) {
    const auto& m = c.ActiveModules[i];
    if (i > 0) modules += " ";
    modules += "{" + m.ModuleName + " " + m.Description + " " + m.ConfigURL + "}";
  }
  return "{" + c.MachineID + " " + std::to_string(c.PelagoraID) + " " + (c.Enabled ? "true" : "false") + " " +
         c.AgentChannel + " " + std::to_string(c.SubmitStartupMinute) + " [" + modules + "]}";
}

AgentConfResult GetAgentConf(const core::AgentState& state) {
  core::TraceScope trace("GetAgentConf");
  auto mtls = http::ConfigureMTLSClient();
  if (mtls.error) return {AgentBackendConf{}, mtls.error};
  mtls.client.AddHeader("OrvakAgent-MachineID", state.MachineID);

  AgentBackendConf conf;
  bool decoded = false;
  auto reply = mtls.client.Send(http::Request{.url = http::ApiUrl("/agent/agent/conf/")}, conf, &decoded);
  if (!reply) return {AgentBackendConf{}, reply.error()};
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
