#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shell/execute_shell.h"
#include "tests/support/fake_powershell.h"
#include "tests/support/sim_machine.h"

namespace orvak::inventory {

// A simulated machine with the fake PowerShell installed.
class InventoryTest : public ::testing::Test {
 protected:
  // Abandoned shell workers must be done before the machine folder goes away.
  void TearDown() override {
    for (int i = 0; i < 600 && shell::RunningShellWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell::RunningShellWorkers(), 0u);
  }

  // registry.json, interfaces.json, uptime.json of the machine.
  void MachineFile(const std::string& name, const std::string& content) {
    machine_.WriteMachineFile(name, content);
  }

  void Answer(const std::string& command, std::string out, std::string err = "") {
    shell_.Answer(command, testing::PowerShellReply{.out = std::move(out), .err = std::move(err)});
  }

  testing::SimMachine machine_;
  testing::FakePowerShell shell_{machine_};
};

}  // namespace orvak::inventory
