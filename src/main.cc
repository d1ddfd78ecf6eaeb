#include "reset_run.h"

// Arguments are ignored: usrreset has no options.
int main()
{
    return run_reset();
}
