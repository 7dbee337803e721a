// Operating-system errors as error values, in their detailed form:
// "Connection refused (os error 111, ECONNREFUSED)".
#pragma once

#include "base/result.hpp"

namespace grenlow {

// The description of errno value `code`.
[[nodiscard]] base::Error os_error(int code);

// The description of the calling thread's errno, read at once.
[[nodiscard]] base::Error last_os_error();

}  // namespace grenlow
