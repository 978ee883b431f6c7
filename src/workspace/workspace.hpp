#pragma once
// The project registry (projects.json) and the chats folder: managed state of
// the window shell, set up from the active profile's data folder.

namespace velka::workspace {

struct Workspace {};

}  // namespace velka::workspace
