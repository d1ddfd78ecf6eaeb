/* One record of the user file and the rule that resets it. */
#ifndef USER_RECORD_H
#define USER_RECORD_H

#define RecordSize 110

/* Raw bytes only: no character set, terminator or byte order is assumed.
 * Only keep_mark and reset_block mean anything to usrreset. */
struct UserRecord {
    unsigned char head[33];
    unsigned char keep_mark[2];
    unsigned char reset_block[32];
    unsigned char tail[43];
};

/* Records are read and written as raw 110 bytes: a compiler that padded the
 * structure would fail here. */
typedef char UserRecordIsRaw[sizeof(struct UserRecord) == RecordSize ? 1 : -1];

/* Clears the reset block unless the keep mark holds two blanks. */
void reset_record(struct UserRecord* record);

#endif
