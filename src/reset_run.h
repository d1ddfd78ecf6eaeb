#pragma once

// Backs up the user file, rewrites it with every record reset, and prints one
// line saying how it went. Returns the process exit status.
int run_reset();
