/* One record of the user file and the rule that resets it. C89, so that
 * the MS-DOS program shares it; usable from C++ as it is. */
#ifndef USRRESET_USER_RECORD_H
#define USRRESET_USER_RECORD_H

/* First: bcc's library headers are what teach its compiler const. */
#include <stddef.h>

enum { RecordSize = 110 };

/* Raw bytes only: no character set, terminator or byte order is assumed.
 * Only keep_mark and reset_block mean anything to usrreset. */
typedef struct UserRecord {
    unsigned char head[33];
    unsigned char keep_mark[2];
    unsigned char reset_block[32];
    unsigned char tail[43];
} UserRecord;

/* Records are read and written as raw 110 bytes: a compiler that padded the
 * structure fails here. */
typedef char UserRecordIsRaw[sizeof(UserRecord) == RecordSize ? 1 : -1];

/* Clears the reset block unless the keep mark holds two blanks. */
void reset_record(UserRecord* record);

#endif
