#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/agent_state.h"

namespace orvak::backend {

struct AgentModule {
  std::string ModuleName;
  std::string Description;
  std::string ConfigURL;
};

struct AgentBackendConf {
  std::string MachineID;
  int64_t PelagoraID = 0;
  bool Enabled = false;
  std::string AgentChannel;
  int64_t SubmitStartupMinute = 0;
  std::vector<AgentModule> ActiveModules;
};

struct MachineEnabled {
  bool Enabled = false;
};

constexpr auto DescribeRecord(std::type_identity<AgentModule>) {
  return record::Describe("backend.AgentModule", record::Field{"name", "ModuleName", &AgentModule::ModuleName},
                          record::Field{"description", "Description", &AgentModule::Description},
                          record::Field{"config_url", "ConfigURL", &AgentModule::ConfigURL});
}

constexpr auto DescribeRecord(std::type_identity<AgentBackendConf>) {
  return record::Describe("backend.AgentBackendConf", record::Field{"machine_id", "MachineID", &AgentBackendConf::MachineID},
                          record::Field{"pelagora_id", "PelagoraID", &AgentBackendConf::PelagoraID},
                          record::Field{"enabled", "Enabled", &AgentBackendConf::Enabled},
                          record::Field{"agent_channel", "AgentChannel", &AgentBackendConf::AgentChannel},
                          record::Field{"submit_startup_minute", "SubmitStartupMinute",
                                        &AgentBackendConf::SubmitStartupMinute},
                          record::Field{"active_modules", "ActiveModules", &AgentBackendConf::ActiveModules});
}

constexpr auto DescribeRecord(std::type_identity<MachineEnabled>) {
  return record::Describe("backend.MachineEnabled", record::Field{"enabled", "Enabled", &MachineEnabled::Enabled});
}

struct AgentConfResult {
  AgentBackendConf conf;  // all zero on error
  MaybeError error;
};

// The machine's configuration over mutual TLS. Only status 200 with a decoded JSON body is
// a configuration; anything else is an error.
AgentConfResult GetAgentConf(const core::AgentState& state);

// Stores the configuration's channel into the state file when it differs from the state's.
MaybeError ParseAgentConf(core::AgentState state, const AgentBackendConf& conf);

struct EnabledResult {
  bool enabled = false;
  MaybeError error;
};

// Asks the backend whether this machine is enabled (plain client).
EnabledResult CheckIfEnabled(const core::AgentState& state);

struct ModuleConfigResult {
  json::Value document;
  MaybeError error;
};

// A module's configuration document from its absolute URL over mutual TLS. The template is
// returned unchanged when the reply was accepted but not decoded.
ModuleConfigResult RetriveModuleConfig(const std::string& url, json::Value template_document);

}  // namespace orvak::backend
