/* The rule that resets a record in place, shared by every program. */
#include "user_record.h"

#include <string.h>

void reset_record(UserRecord* record)
{
    /* One blank alone still resets. */
    if (record->keep_mark[0] == ' ' && record->keep_mark[1] == ' ')
        return;
    memset(record->reset_block, 0, sizeof record->reset_block);
}
