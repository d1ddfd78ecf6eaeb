// Windows: how the program was started. There is no journal.
#include "platform.h"

bool is_journal(std::FILE*)
{
    return false;
}
