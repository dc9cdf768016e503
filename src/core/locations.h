#pragma once

// The agent's fixed places on the machine, as Windows paths (map them with
// platform::MapPath before touching the file system).
namespace orvak::core {

inline constexpr const char kDataDir[] = "C:/ProgramData/OrvakAgent/";
inline constexpr const char kProgramDir[] = "C:/Program Files/OrvakAgent/";
inline constexpr const char kStateFile[] = "C:/ProgramData/OrvakAgent/.machine_state";
inline constexpr const char kLogDir[] = "C:/ProgramData/OrvakAgent/log/";
inline constexpr const char kAgentCertFile[] = "C:/ProgramData/OrvakAgent/agent.pem";
inline constexpr const char kAgentKeyFile[] = "C:/ProgramData/OrvakAgent/agent.key";
inline constexpr const char kAgentCaFile[] = "C:/ProgramData/OrvakAgent/agent.ca";
inline constexpr const char kAgentOldCertFile[] = "C:/ProgramData/OrvakAgent/agent.pem.old";

inline constexpr const char kCoreModule[] = "orvakagent-core";

}  // namespace orvak::core
