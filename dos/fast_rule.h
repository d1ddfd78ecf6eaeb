/* The rule and the comparison over many records at once, as 8086 string
 * instructions: under an emulator a call of reset_record for each record,
 * or memcmp, costs more than the disk does. reset_record stays the one
 * definition, which the tests compare every build against; these are
 * given the record's layout from it. */
#ifndef FAST_RULE_H
#define FAST_RULE_H

/* Resets count whole records that start at offset in segment, as
 * reset_record would each. */
void reset_records(unsigned segment, unsigned offset, unsigned count);

/* Whether the count bytes at a and at b, in the data segment, are the same. */
int same_near(const void* a, const void* b, unsigned count);

/* Whether the count bytes at a and at b are the same, compared a word at a
 * time: memcmp's order is not wanted, and a byte at a time costs twice. */
int same_bytes(unsigned a_segment, unsigned a_offset, unsigned b_segment, unsigned b_offset,
               unsigned count);

#endif
