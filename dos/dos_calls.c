/* dos_calls.h: the INT 21h calls the C library lacks, and EXEC and the
 * far transfers in assembly. */
#include "dos_calls.h"

#include <dos.h>
#include <string.h>

/* Long enough for any DOS path and file name (64 + 13) and then some. */
#define ProgramMax 80

/* Defined in assembly below. */
int far_transfer();

/* Makes the call that regs set up, with ES:DI and DS:DX in the data segment. */
static int call_dos(union REGS* regs)
{
    struct SREGS segments;
    segread(&segments);
    segments.es = segments.ds;
    int86x(0x21, regs, regs, &segments);
    return regs->x.cflag ? (int)regs->x.ax : DosOk;
}

static int is_missing(int result)
{
    return result == DosFileNotFound || result == DosPathNotFound;
}

/* Finds the environment variable name: DosOk with the offset of its value
 * in the environment's segment, DosFileNotFound when it is not set. ES is the
 * data segment again afterwards, as everything else here expects. */
static int find_variable(const char* name, unsigned* value_at)
{
    unsigned length = strlen(name);
    unsigned at = 0;
    unsigned i;
    int result = DosFileNotFound;
    __set_es(__envseg);
    /* NAME=value strings, each ended by a zero byte; an empty one ends them. */
    while (__peek_es(at) != 0) {
        for (i = 0; i < length && __peek_es(at + i) == name[i]; ++i)
            ;
        if (i == length && __peek_es(at + i) == '=') {
            *value_at = at + length + 1;
            result = DosOk;
            break;
        }
        while (__peek_es(at) != 0)
            ++at;
        ++at;
    }
    __set_es(__get_ds());
    return result;
}

/* Copies the environment's text at offset at, up to a zero byte or to stop,
 * into text, which holds size bytes; gives the offset where it ended. Returns
 * the length of the text, or size when it did not fit. */
static unsigned copy_environment(unsigned at, char stop, char* text, unsigned size, unsigned* end)
{
    unsigned i = 0;
    int c;
    __set_es(__envseg);
    while ((c = __peek_es(at)) != 0 && c != stop) {
        if (i < size)
            text[i] = (char)c;
        ++i;
        ++at;
    }
    __set_es(__get_ds());
    *end = at;
    if (i >= size)
        return size;
    text[i] = 0;
    return i;
}

/* Whether a failed start means that the next place should be tried. */
static int try_next(int result)
{
    return is_missing(result) || result == DosAccessDenied;
}

int dos_system(const char* command)
{
    /* The command tail: its length, the text and a carriage return. */
    static unsigned char tail[128];
    /* Neither FCB means anything to an interpreter given "/c". */
    static unsigned char blank_fcb[16];
    static char program[ProgramMax];
    static struct ExecBlock block;
    unsigned length = strlen(command);
    unsigned segment = __get_ds();
    unsigned at;
    int end_of_path;
    int result = DosFileNotFound;

    if (length + 4 > sizeof tail - 2)
        return DosBadData;
    tail[0] = (unsigned char)(length + 4);
    memcpy(tail + 1, " /c ", 4);
    memcpy(tail + 5, command, length);
    tail[5 + length] = '\r';
    memset(blank_fcb, ' ', sizeof blank_fcb);
    blank_fcb[0] = 0;
    block.environment = 0;
    block.tail_offset = (unsigned)tail;
    block.tail_segment = segment;
    block.fcb1_offset = (unsigned)blank_fcb;
    block.fcb1_segment = segment;
    block.fcb2_offset = (unsigned)blank_fcb;
    block.fcb2_segment = segment;

    if (find_variable("COMSPEC", &at) == DosOk) {
        if (copy_environment(at, 0, program, sizeof program, &at) == sizeof program)
            result = DosBadEnvironment; /* too long to name a program */
        else
            result = exec_program(program, &block);
        if (!try_next(result) && result != DosBadEnvironment)
            return result;
    }
    result = exec_program("command.com", &block);
    if (!try_next(result) || find_variable("PATH", &at) != DosOk)
        return result;
    /* Read from the environment entry by entry: PATH may be longer than any
     * buffer here. */
    for (;;) {
        length = copy_environment(at, ';', program, sizeof program, &at);
        /* An entry too long to be a directory cannot hold the interpreter. */
        if (length != 0 && length + sizeof "\\command.com" <= sizeof program) {
            if (program[length - 1] != '\\' && program[length - 1] != ':')
                strcat(program, "\\");
            strcat(program, "command.com");
            result = exec_program(program, &block);
            if (!try_next(result))
                return result;
        }
        __set_es(__envseg);
        end_of_path = __peek_es(at) == 0;
        __set_es(__get_ds());
        if (end_of_path)
            return result;
        ++at;
    }
}

int dos_remove(const char* name)
{
    union REGS regs;
    regs.x.ax = 0x4100;
    regs.x.dx = (unsigned)name;
    return call_dos(&regs);
}

int dos_rename(const char* from, const char* to)
{
    union REGS regs;
    regs.x.ax = 0x5600;
    regs.x.dx = (unsigned)from;
    regs.x.di = (unsigned)to;
    return call_dos(&regs);
}

int dos_get_attributes(const char* name, unsigned* attributes)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x4300;
    regs.x.dx = (unsigned)name;
    result = call_dos(&regs);
    if (result == DosOk)
        *attributes = regs.x.cx;
    return result;
}

int dos_set_attributes(const char* name, unsigned attributes)
{
    union REGS regs;
    regs.x.ax = 0x4301;
    regs.x.cx = attributes;
    regs.x.dx = (unsigned)name;
    return call_dos(&regs);
}

int dos_open(const char* name, int* handle)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x3D00;
    regs.x.dx = (unsigned)name;
    result = call_dos(&regs);
    if (result == DosOk)
        *handle = (int)regs.x.ax;
    return result;
}

int dos_create(const char* name, int* handle)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x3C00;
    regs.x.cx = 0;
    regs.x.dx = (unsigned)name;
    result = call_dos(&regs);
    if (result == DosOk)
        *handle = (int)regs.x.ax;
    return result;
}

int dos_read(int handle, void* buffer, unsigned count, unsigned* got)
{
    return dos_read_far(handle, __get_ds(), (unsigned)buffer, count, got);
}

int dos_read_far(int handle, unsigned segment, unsigned offset, unsigned count, unsigned* got)
{
    *got = 0;
    return far_transfer(0x3F00, handle, segment, offset, count, got);
}

int dos_write(int handle, const void* buffer, unsigned count, unsigned* put)
{
    return dos_write_far(handle, __get_ds(), (unsigned)buffer, count, put);
}

int dos_write_far(int handle, unsigned segment, unsigned offset, unsigned count, unsigned* put)
{
    *put = 0;
    return far_transfer(0x4000, handle, segment, offset, count, put);
}

int dos_allocate(unsigned paragraphs, unsigned* segment)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x4800;
    regs.x.bx = paragraphs;
    result = call_dos(&regs);
    if (result == DosOk)
        *segment = regs.x.ax;
    return result;
}

int dos_free(unsigned segment)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    segments.es = segment;
    regs.x.ax = 0x4900;
    int86x(0x21, &regs, &regs, &segments);
    return regs.x.cflag ? (int)regs.x.ax : DosOk;
}

int dos_close(int handle)
{
    union REGS regs;
    regs.x.ax = 0x3E00;
    regs.x.bx = (unsigned)handle;
    return call_dos(&regs);
}

int dos_seek(int handle, int from, unsigned long offset, unsigned long* position)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x4200 | (unsigned)from;
    regs.x.bx = (unsigned)handle;
    regs.x.cx = (unsigned)(offset >> 16);
    regs.x.dx = (unsigned)(offset & 0xFFFFu);
    result = call_dos(&regs);
    if (result == DosOk)
        *position = ((unsigned long)regs.x.dx << 16) | regs.x.ax;
    return result;
}

int dos_file_stamp(int handle, unsigned* date, unsigned* time)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x5700;
    regs.x.bx = (unsigned)handle;
    result = call_dos(&regs);
    if (result == DosOk) {
        *date = regs.x.dx;
        *time = regs.x.cx;
    }
    return result;
}

int dos_file_drive(int handle, unsigned* drive)
{
    union REGS regs;
    int result;
    regs.x.ax = 0x4400;
    regs.x.bx = (unsigned)handle;
    result = call_dos(&regs);
    if (result == DosOk)
        *drive = (regs.x.dx & 0x80) != 0 ? DosDevice : (regs.x.dx & 0x3F);
    return result;
}

unsigned dos_current_drive(void)
{
    union REGS regs;
    regs.x.ax = 0x1900;
    int86(0x21, &regs, &regs);
    return regs.h.al;
}

int dos_drive_layout(struct DosLayout* layout)
{
    union REGS regs;
    regs.x.ax = 0x3600;
    regs.x.dx = 0; /* the current drive */
    int86(0x21, &regs, &regs);
    /* No carry here: FFFFh in AX says the drive is not there. */
    if (regs.x.ax == 0xFFFFu)
        return DosInvalidDrive;
    layout->cluster_sectors = regs.x.ax;
    layout->sector_bytes = regs.x.cx;
    layout->clusters = regs.x.dx;
    layout->free_clusters = regs.x.bx;
    return DosOk;
}

void dos_reset_disks(void)
{
    union REGS regs;
    regs.x.ax = 0x0D00;
    int86(0x21, &regs, &regs);
}

/* Where the DTA is (2Fh), and setting it (1Ah). */
static void get_dta(unsigned* segment, unsigned* offset)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    regs.x.ax = 0x2F00;
    int86x(0x21, &regs, &regs, &segments);
    *segment = segments.es;
    *offset = regs.x.bx;
}

static void set_dta(unsigned segment, unsigned offset)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    segments.ds = segment;
    regs.x.ax = 0x1A00;
    regs.x.dx = offset;
    int86x(0x21, &regs, &regs, &segments);
}

static unsigned word_at(const unsigned char* bytes)
{
    return bytes[0] | (unsigned)bytes[1] << 8;
}

int dos_find_entry(const char* name, struct DosEntry* entry)
{
    /* An extended FCB: FFh, five reserved bytes, the attributes to match
     * beyond plain files, the drive (0: current), the name in 8 + 3 form. */
    static unsigned char fcb[44];
    /* What 11h leaves there: the same seven bytes, the drive, then the
     * directory entry itself from its attribute byte on. */
    static unsigned char found[44];
    union REGS regs;
    unsigned dta_segment;
    unsigned dta_offset;
    unsigned i;
    unsigned at = 0;
    memset(fcb, 0, sizeof fcb);
    fcb[0] = 0xFF;
    fcb[6] = DosHidden | DosSystem;
    memset(fcb + 8, ' ', 11);
    for (i = 0; name[at] != 0 && i < 11; ++at) {
        if (name[at] == '.')
            i = 8;
        else
            fcb[8 + i++] = (unsigned char)name[at];
    }
    memset(found, 0, sizeof found);
    get_dta(&dta_segment, &dta_offset);
    set_dta(__get_ds(), (unsigned)found);
    regs.x.ax = 0x1100;
    regs.x.dx = (unsigned)fcb;
    (void)call_dos(&regs); /* its answer is AL, not the carry flag */
    set_dta(dta_segment, dta_offset);
    if (regs.h.al != 0)
        return DosFileNotFound;
    entry->attributes = found[19];
    entry->time = word_at(found + 30);
    entry->date = word_at(found + 32);
    entry->first_cluster = word_at(found + 34);
    entry->size = word_at(found + 36) | (unsigned long)word_at(found + 38) << 16;
    return DosOk;
}

int dos_current_directory(char* path)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    regs.x.ax = 0x4700;
    regs.x.dx = 0; /* the current drive */
    regs.x.si = (unsigned)path;
    int86x(0x21, &regs, &regs, &segments);
    return regs.x.cflag ? (int)regs.x.ax : DosOk;
}

int bios_geometry(unsigned drive, struct BiosGeometry* geometry)
{
    union REGS regs;
    struct SREGS segments;
    segread(&segments);
    regs.x.ax = 0x0800;
    regs.x.dx = drive;
    int86x(0x13, &regs, &regs, &segments);
    if (regs.x.cflag)
        return regs.h.ah != 0 ? regs.h.ah : 1;
    geometry->heads = regs.h.dh + 1u;
    geometry->sectors = regs.h.cl & 0x3F;
    geometry->cylinders = (regs.h.ch | (regs.h.cl & 0xC0u) << 2) + 1u;
    geometry->drives = regs.h.dl;
    return geometry->sectors == 0 ? 1 : 0;
}

int bios_read(unsigned drive, const struct BiosGeometry* geometry, unsigned long sector,
              void* buffer)
{
    union REGS regs;
    struct SREGS segments;
    unsigned long track = sector / geometry->sectors;
    unsigned cylinder = (unsigned)(track / geometry->heads);
    int tries;
    if (track / geometry->heads >= geometry->cylinders)
        return 4; /* sector not found */
    for (tries = 0; tries < 3; ++tries) {
        segread(&segments);
        segments.es = segments.ds;
        regs.x.ax = 0x0201;
        regs.h.ch = (unsigned char)(cylinder & 0xFF);
        regs.h.cl =
            (unsigned char)((unsigned)(sector % geometry->sectors) + 1 | (cylinder >> 2 & 0xC0));
        regs.h.dh = (unsigned char)(track % geometry->heads);
        regs.h.dl = (unsigned char)drive;
        regs.x.bx = (unsigned)buffer;
        int86x(0x13, &regs, &regs, &segments);
        if (!regs.x.cflag)
            return 0;
        /* A floppy drive may need its motor spun up: reset and try again. */
        regs.x.ax = 0;
        regs.h.dl = (unsigned char)drive;
        int86x(0x13, &regs, &regs, &segments);
    }
    return 1;
}

/* Whether DOS is major.minor or later, the version asked once (30h, which
 * cannot fail). */
static int dos_is_at_least(unsigned major, unsigned minor)
{
    static unsigned version = 0;
    union REGS regs;
    if (version == 0) {
        regs.x.ax = 0x3000;
        int86(0x21, &regs, &regs);
        version = (unsigned)regs.h.al << 8 | regs.h.ah;
    }
    return version >= (major << 8 | minor);
}

static int has_commit(void)
{
    return dos_is_at_least(3, 30);
}

/* Defined in assembly below: INT 25h with AL, CX, DX and DS:BX as given. */
int absolute_read();

/* The packet of INT 25h's second form. */
struct DiskPacket {
    unsigned long sector;
    unsigned count;
    unsigned offset;
    unsigned segment;
};

int dos_absolute_read(unsigned drive, unsigned long sector, void* buffer)
{
    static struct DiskPacket packet;
    int result = DosBadData;
    if (sector <= 0xFFFFUL) {
        result = absolute_read(drive, 1, (unsigned)sector, buffer);
        if (result == DosOk)
            return DosOk;
    }
    /* Before 3.31 a count of FFFFh would be taken as that many sectors. */
    if (!dos_is_at_least(3, 31))
        return result;
    packet.sector = sector;
    packet.count = 1;
    packet.offset = (unsigned)buffer;
    packet.segment = __get_ds();
    return absolute_read(drive, 0xFFFF, 0, &packet);
}

int dos_commit(int handle)
{
    union REGS regs;
    if (!has_commit())
        return DosOk;
    regs.x.ax = 0x6800;
    regs.x.bx = (unsigned)handle;
    return call_dos(&regs);
}

/* int absolute_read(unsigned drive, unsigned count, unsigned sector,
 * void* buffer): INT 25h, giving DosOk or AX, never 0, where it failed. It
 * may change any register but the segments, and leaves the flags on the
 * stack. */
/* clang-format off */
#asm
    .text
_absolute_read:
    push bp
    mov bp,sp
    push si
    push di
    push ds
    push es
    mov al,4[bp]
    mov cx,6[bp]
    mov dx,8[bp]
    mov bx,10[bp]
    int $25
    pop dx
    pop es
    pop ds
    pop di
    pop si
    pop bp
    jc absolute_failed
    xor ax,ax
    ret
absolute_failed:
    or ax,ax
    jnz absolute_error
    inc ax
absolute_error:
    ret
#endasm
/* clang-format on */

/* int exec_program(const char* program, struct ExecBlock* block): EXEC
 * (4B00h), giving DosOk or its error. DOS 2 keeps nothing but CS:IP across
 * it, so the stack is put back from the code segment, where it was saved,
 * and the rest from the stack. */
/* clang-format off */
#asm
    .text
    .globl _exec_program
_exec_program:
    push bp
    mov bp,sp
    push si
    push di
    push ds
    push es
    mov dx,4[bp]
    mov bx,6[bp]
    push ds
    pop es
    seg cs
    mov [exec_sp],sp
    seg cs
    mov [exec_ss],ss
    mov ax,#$4B00
    int $21
    cli
    seg cs
    mov ss,[exec_ss]
    seg cs
    mov sp,[exec_sp]
    sti
    pop es
    pop ds
    pop di
    pop si
    pop bp
    jc exec_failed
    xor ax,ax
exec_failed:
    ret
exec_sp:
    .word 0
exec_ss:
    .word 0
#endasm
/* clang-format on */

/* int far_transfer(unsigned function, int handle, unsigned segment,
 * unsigned offset, unsigned count, unsigned* done): a read (3Fh) or write
 * (40h) to or from segment:offset, giving DosOk with *done set, or DOS's
 * error. int86x cannot give DS another segment and still store what DOS
 * returned. */
/* clang-format off */
#asm
    .text
_far_transfer:
    push bp
    mov bp,sp
    push si
    push ds
    mov ax,4[bp]
    mov bx,6[bp]
    mov dx,10[bp]
    mov cx,12[bp]
    mov si,14[bp]
    mov ds,8[bp]
    int $21
    pop ds
    jc transfer_failed
    mov [si],ax
    xor ax,ax
transfer_failed:
    pop si
    pop bp
    ret
#endasm
