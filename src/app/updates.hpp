#pragma once
// The update that update_check found, until update_install takes it; empty
// after every start.

#include <optional>

#include "common/poison_mutex.hpp"
#include "json/value.hpp"

namespace velka::app {

struct PendingUpdate {
  PoisonMutex<std::optional<json::Value>> slot;
};

}  // namespace velka::app
