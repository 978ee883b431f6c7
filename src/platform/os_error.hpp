#pragma once
// The system's description of an error number, in the form the messages of
// the program append after a colon: "No such file or directory (os error 2)".

#include <string>

namespace velka::platform {

std::string os_error_text(int error_number);

// os_error_text(errno) at the time of the call.
std::string last_os_error_text();

}  // namespace velka::platform
