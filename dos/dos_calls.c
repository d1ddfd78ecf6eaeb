#include "dos_calls.h"

#include <dos.h>
#include <string.h>

/* Long enough for any DOS path and file name (64 + 13) and then some. */
#define ProgramMax 80
/* COMMAND.COM keeps PATH within one command line. */
#define PathMax 256

/* What EXEC (4B00h) is given besides the program's name. */
struct ExecBlock {
    unsigned environment; /* 0: a copy of this program's */
    unsigned tail_offset;
    unsigned tail_segment;
    unsigned fcb1_offset;
    unsigned fcb1_segment;
    unsigned fcb2_offset;
    unsigned fcb2_segment;
};

/* Defined in assembly below. */
int exec_program();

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

/* Copies the value of the environment variable name into value, which holds
 * size bytes: DosFileNotFound when it is not set, DosBadEnvironment when it
 * is too long to be what it is looked up for. */
static int environment(const char* name, char* value, unsigned size)
{
    unsigned length = strlen(name);
    unsigned at = 0; /* in the environment's own segment */
    unsigned i;
    int result = DosFileNotFound;
    __set_es(__envseg);
    /* NAME=value strings, each ended by a zero byte; an empty one ends them. */
    while (__peek_es(at) != 0) {
        for (i = 0; i < length && __peek_es(at + i) == name[i]; ++i)
            ;
        if (i == length && __peek_es(at + i) == '=') {
            at += length + 1;
            for (i = 0; i + 1 < size && (value[i] = (char)__peek_es(at + i)) != 0; ++i)
                ;
            value[i] = 0;
            result = __peek_es(at + i) == 0 ? DosOk : DosBadEnvironment;
            break;
        }
        while (__peek_es(at) != 0)
            ++at;
        ++at;
    }
    /* Nothing else here depends on ES: it gets the data segment back. */
    __set_es(__get_ds());
    return result;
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
    static char path[PathMax];
    static struct ExecBlock block;
    unsigned length = strlen(command);
    unsigned segment = __get_ds();
    char* entry;
    char* end;
    int result;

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

    result = environment("COMSPEC", program, sizeof program);
    if (result == DosOk) {
        result = exec_program(program, &block);
        if (!try_next(result))
            return result;
    }
    result = exec_program("command.com", &block);
    if (!try_next(result) || environment("PATH", path, sizeof path) != DosOk)
        return result;
    for (entry = path; *entry != 0; entry = *end != 0 ? end + 1 : end) {
        end = strchr(entry, ';');
        if (end == 0)
            end = entry + strlen(entry);
        length = (unsigned)(end - entry);
        /* An entry too long to be a directory cannot hold the interpreter. */
        if (length == 0 || length + sizeof "\\command.com" > sizeof program)
            continue;
        memcpy(program, entry, length);
        program[length] = 0;
        if (program[length - 1] != '\\' && program[length - 1] != ':')
            strcat(program, "\\");
        strcat(program, "command.com");
        result = exec_program(program, &block);
        if (!try_next(result))
            return result;
    }
    return result;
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

/* Whether DOS is 3.30 or later, asked once (30h, which cannot fail). */
static int has_commit(void)
{
    static int asked = 0;
    static int answer = 0;
    union REGS regs;
    if (!asked) {
        regs.x.ax = 0x3000;
        int86(0x21, &regs, &regs);
        answer = regs.h.al > 3 || (regs.h.al == 3 && regs.h.ah >= 30);
        asked = 1;
    }
    return answer;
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

/* int exec_program(const char* program, struct ExecBlock* block): EXEC
 * (4B00h), giving DosOk or its error. DOS 2 keeps nothing but CS:IP across
 * it, so the stack is put back from the code segment, where it was saved,
 * and the rest from the stack. */
/* clang-format off */
#asm
    .text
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
