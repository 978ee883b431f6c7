#pragma once
// Host names the shell reserves for its own traffic (pages, the command
// channel, assets). They are never plain `localhost` or a loopback address, so
// that local previews such as http://localhost:5173 stay reachable. They sit
// here, below the shell, because the records refuse them as artifact hosts.

#include <string_view>

namespace velka::platform {

inline constexpr std::string_view kPagesHost = "velka.localhost";
inline constexpr std::string_view kIpcHost = "ipc.velka.localhost";
inline constexpr std::string_view kAssetHost = "asset.velka.localhost";
inline constexpr std::string_view kReservedHosts[] = {kPagesHost, kIpcHost, kAssetHost};

}  // namespace velka::platform
