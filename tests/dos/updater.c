/* An application that updates the user file in place, as the users' own DOS
 * programs do, while usrreset runs on the same directory from another system.
 *
 * "UPDATER count records" makes count updates, to records 0, 1, ... records-1
 * in turn and round again. Each update opens BRINDLEX.USR for reading and
 * writing, works for a tick of the clock, reads the record, adds one to the
 * counter in its first two bytes (low byte first), fills bytes 35 to 66 (the
 * block a reset clears, so that every run finds work to do) with 'U', writes
 * the record back where it was and closes the file; then it waits a tick with
 * the file closed. At the end it writes D:\UPDATED.TXT: "updated count", or
 * the update and the step that failed with DOS's error code. */
#include <dos.h>
#include <stdio.h>

#define RecordSize 110
#define BlockStart 35
#define BlockSize 32

static unsigned char record[RecordSize];

/* Makes the INT 21h call that regs set up, with the data segment as DS;
 * 0, or DOS's error code. */
static unsigned call_dos(union REGS* regs)
{
    struct SREGS segments;
    segread(&segments);
    int86x(0x21, regs, regs, &segments);
    return regs->x.cflag ? regs->x.ax : 0;
}

/* The BIOS clock's count (INT 1Ah), low word: 18.2 a second. */
static unsigned clock_ticks(void)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    regs.h.ah = 0;
    int86x(0x1A, &regs, &regs, &segments);
    return regs.x.dx;
}

static void wait_a_tick(void)
{
    unsigned start = clock_ticks();
    while (clock_ticks() == start) {
    }
}

/* Moves the file pointer to offset from the start (4200h). */
static unsigned seek_to(unsigned handle, unsigned long offset)
{
    union REGS regs;
    regs.x.ax = 0x4200;
    regs.x.bx = handle;
    regs.x.cx = (unsigned)(offset >> 16);
    regs.x.dx = (unsigned)(offset & 0xFFFFUL);
    return call_dos(&regs);
}

/* Reads (3Fh) or writes (40h) the record at the file pointer; a short
 * transfer is error 0xFFFF. */
static unsigned move_record(unsigned function, unsigned handle)
{
    union REGS regs;
    unsigned error;
    regs.x.ax = function << 8;
    regs.x.bx = handle;
    regs.x.cx = RecordSize;
    regs.x.dx = (unsigned)record;
    error = call_dos(&regs);
    if (error == 0 && regs.x.ax != RecordSize)
        error = 0xFFFF;
    return error;
}

/* One update of record number index; 0, or DOS's error code with step
 * saying where it came. */
static unsigned update(unsigned index, const char** step)
{
    union REGS regs;
    unsigned handle;
    unsigned error;
    unsigned closed;
    unsigned count;
    unsigned long offset = (unsigned long)index * RecordSize;
    int i;

    *step = "open";
    regs.x.ax = 0x3D02; /* open for reading and writing */
    regs.x.dx = (unsigned)"BRINDLEX.USR";
    error = call_dos(&regs);
    if (error != 0)
        return error;
    handle = regs.x.ax;
    wait_a_tick();
    *step = "read";
    error = seek_to(handle, offset);
    if (error == 0)
        error = move_record(0x3F, handle);
    if (error == 0) {
        count = record[0] | (unsigned)record[1] << 8;
        ++count;
        record[0] = (unsigned char)(count & 0xFF);
        record[1] = (unsigned char)(count >> 8);
        for (i = 0; i < BlockSize; ++i)
            record[BlockStart + i] = 'U';
        *step = "write";
        error = seek_to(handle, offset);
    }
    if (error == 0)
        error = move_record(0x40, handle);
    regs.x.ax = 0x3E00; /* close, which DOS also needs to write the file out */
    regs.x.bx = handle;
    closed = call_dos(&regs);
    if (closed != 0 && error == 0) {
        *step = "close";
        error = closed;
    }
    return error;
}

/* A decimal number from the command line; 0 where it is none. */
static unsigned number(const char* text)
{
    unsigned value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + (unsigned)(*text++ - '0');
    return *text == '\0' ? value : 0;
}

int main(int argc, char** argv)
{
    unsigned count;
    unsigned records;
    unsigned done;
    unsigned error = 0;
    const char* step = "";
    FILE* marker;

    count = argc == 3 ? number(argv[1]) : 0;
    records = argc == 3 ? number(argv[2]) : 0;
    if (records == 0)
        return 2;
    for (done = 0; done < count; ++done) {
        error = update(done % records, &step);
        if (error != 0)
            break;
        wait_a_tick();
    }
    marker = fopen("D:\\UPDATED.TXT", "w");
    if (marker == NULL)
        return 1;
    if (error != 0)
        fprintf(marker, "failed at update %u: %s error %u\n", done, step, error);
    else
        fprintf(marker, "updated %u\n", done);
    return fclose(marker) != 0 || error != 0;
}
