#pragma once
// Running Claude runs: run id -> the bridge process and its input. Filled by
// the Claude bridge.

#include <map>
#include <memory>
#include <string>

#include "common/poison_mutex.hpp"

namespace velka::agents {

struct ClaudeRun;

struct ClaudeService {
  std::shared_ptr<PoisonMutex<std::map<std::string, std::shared_ptr<ClaudeRun>>>> runs =
      std::make_shared<PoisonMutex<std::map<std::string, std::shared_ptr<ClaudeRun>>>>();
};

}  // namespace velka::agents
