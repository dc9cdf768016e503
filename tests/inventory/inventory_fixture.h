#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell/execute_shell.h"
#include "tests/support/sim_machine.h"

namespace orvak::inventory {

// A simulated machine whose records the tests write; subclasses give it a PowerShell.
class InventoryTest : public ::testing::Test {
 protected:
  // Abandoned shell workers must be done before the machine folder goes away.
  void TearDown() override {
    for (int i = 0; i < 1200 && shell::RunningShellWorkers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(shell::RunningShellWorkers(), 0u);
  }

  // registry.json, interfaces.json, wmi.json, hotfixes.json, features.json of the machine.
  void MachineFile(const std::string& name, const std::string& content) {
    machine_.WriteMachineFile(name, content);
  }

  testing::SimMachine machine_;
};

}  // namespace orvak::inventory
