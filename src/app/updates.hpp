#pragma once
// The update that update_check found, for update_install.

namespace velka::app {

struct PendingUpdate {};

}  // namespace velka::app
