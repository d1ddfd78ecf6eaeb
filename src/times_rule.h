// The POSIX platform's rule for whether a file's times can tell a write,
// apart so that it can be tried on given values.
#pragma once

#include <cstdint>

// Whether the times of a file last changed at changed_ns, and opened at
// opened_ns (0: the clock could not be read), show any later write.
bool times_can_tell(std::int64_t changed_ns, std::int64_t opened_ns);
