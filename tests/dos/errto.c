/* Runs a command with its standard error in a file, which no DOS command
 * interpreter can redirect: "ERRTO FILE COMMAND..." creates FILE, makes it
 * handle 2, which a program passes on to the programs it starts, and hands
 * COMMAND to the command interpreter (COMSPEC). ERRORLEVEL 0 once the
 * interpreter has run, whatever the command did; 255 where FILE or the
 * interpreter failed.
 *
 * "ERRTO /C FILE PROGRAM" runs PROGRAM itself (a full name, with no
 * operand) with DOS failing every commit (68h) meanwhile, and "ERRTO /S
 * FILE PROGRAM" with every file cut one byte short as it is closed, as a
 * disk could leave a file that DOS said it wrote; and "ERRTO /R FILE
 * PROGRAM" as a disk that gives BRINDLEX.OLD's first byte wrong and fails
 * every read of BRINDLEX.USR after the first, each time one is opened (a
 * bad copy, and a user file whose chain is cut late); each gives PROGRAM's
 * ERRORLEVEL, or 255 where it could not start. */
#include "dos_calls.h"

#include <dos.h>
#include <string.h>

static char command[128];

/* Defined in assembly below: DOS's calls go through a hook of INT 21h until
 * it is taken out, failing what mode says (1: commit, 2: close, 3: reads). */
void hook_dos();
void unhook_dos();

/* Runs program itself, with no operand, and gives its ERRORLEVEL, or 255
 * where it could not be started: DOSBox's interpreter passes on no
 * command's. */
static int run_program(const char* program)
{
    static unsigned char tail[2] = {0, '\r'};
    static unsigned char blank_fcb[16];
    static struct ExecBlock block;
    union REGS regs;
    unsigned segment = __get_ds();
    memset(blank_fcb, ' ', sizeof blank_fcb);
    blank_fcb[0] = 0;
    block.tail_offset = (unsigned)tail;
    block.tail_segment = segment;
    block.fcb1_offset = (unsigned)blank_fcb;
    block.fcb1_segment = segment;
    block.fcb2_offset = (unsigned)blank_fcb;
    block.fcb2_segment = segment;
    if (exec_program(program, &block) != DosOk)
        return 255;
    regs.x.ax = 0x4D00; /* the code it ended with */
    int86(0x21, &regs, &regs);
    return regs.h.al;
}

int main(int argc, char** argv)
{
    union REGS regs;
    struct SREGS segments;
    int handle;
    int i;
    int mode = 0;
    if (argc > 1 &&
        (strcmp(argv[1], "/C") == 0 || strcmp(argv[1], "/S") == 0 || strcmp(argv[1], "/R") == 0)) {
        mode = argv[1][1] == 'C' ? 1 : argv[1][1] == 'S' ? 2 : 3;
        --argc;
        ++argv;
    }
    if (argc < 3 || dos_create(argv[1], &handle) != DosOk)
        return 255;
    /* Force duplicate (46h): handle 2 becomes the file. */
    regs.x.ax = 0x4600;
    regs.x.bx = (unsigned)handle;
    regs.x.cx = 2;
    segread(&segments);
    int86x(0x21, &regs, &regs, &segments);
    if (regs.x.cflag || dos_close(handle) != DosOk)
        return 255;
    for (i = 2; i < argc; ++i) {
        if (strlen(command) + strlen(argv[i]) + 2 > sizeof command)
            return 255;
        if (i > 2)
            strcat(command, " ");
        strcat(command, argv[i]);
    }
    if (mode == 0)
        return dos_system(command) == DosOk ? 0 : 255;
    hook_dos(mode);
    i = run_program(argv[2]);
    unhook_dos();
    return i;
}

/* clang-format off */
#asm
    .text
    .globl _hook_dos
_hook_dos:
    push bp
    mov bp,sp
    push es
    mov ax,4[bp]
    seg cs
    mov [hook_mode],ax
    mov ax,#$3521
    int $21
    seg cs
    mov [old21],bx
    seg cs
    mov [old21+2],es
    push ds
    push cs
    pop ds
    mov dx,#dos_hook
    mov ax,#$2521
    int $21
    pop ds
    pop es
    pop bp
    ret

    .globl _unhook_dos
_unhook_dos:
    push ds
    seg cs
    lds dx,[old21]
    mov ax,#$2521
    int $21
    pop ds
    ret

dos_hook:
    seg cs
    cmp word ptr [hook_mode],#3
    jne not_reads
    br read_mode
not_reads:
    seg cs
    cmp word ptr [hook_mode],#1
    jne cut_mode
    cmp ah,#$68
    jne chain
    ; commit: access denied
    mov ax,#5
    sti
    stc
    retf #2
cut_mode:
    cmp ah,#$3E
    jne chain
    ; the file open as BX, if it has a byte: from its end back one, then a
    ; write of nothing there, which cuts it (a handle that may not be
    ; written is refused, and closed as it is)
    push ax
    push cx
    push dx
    mov ax,#$4202
    xor cx,cx
    xor dx,dx
    pushf
    seg cs
    callf [old21]
    jc cut_done
    or ax,dx
    jz cut_done
    mov ax,#$4202
    mov cx,#$FFFF
    mov dx,#$FFFF
    pushf
    seg cs
    callf [old21]
    jc cut_done
    mov ah,#$40
    xor cx,cx
    pushf
    seg cs
    callf [old21]
cut_done:
    pop dx
    pop cx
    pop ax
chain:
    seg cs
    jmpf [old21]

read_mode:
    cmp ah,#$3D
    jne read_not_open
    br read_open
read_not_open:
    cmp ah,#$3E
    jne read_not_close
    br read_close
read_not_close:
    cmp ah,#$3F
    jne read_other
    br read_read
read_other:
    br chain
read_open:
    ; which of the two names is opened: 1 the user file, 2 the backup
    push si
    push di
    push es
    push cx
    cld
    push cs
    pop es
    mov si,dx
    mov di,#user_name
    mov cx,#13
    repe
    cmpsb
    mov cl,#1
    je read_named
    mov si,dx
    mov di,#backup_name
    mov cx,#13
    repe
    cmpsb
    mov cl,#2
    je read_named
    mov cl,#0
read_named:
    seg cs
    mov [opening],cl
    pop cx
    pop es
    pop di
    pop si
    pushf
    seg cs
    callf [old21]
    jc read_return
    seg cs
    cmp byte ptr [opening],#1
    jne read_backup_opened
    seg cs
    mov [user_handle],ax
    seg cs
    mov word ptr [user_reads],#0
    jmp read_opened
read_backup_opened:
    seg cs
    cmp byte ptr [opening],#2
    jne read_opened
    seg cs
    mov [backup_handle],ax
    seg cs
    mov word ptr [backup_reads],#0
read_opened:
    clc
read_return:
    sti
    retf #2
read_close:
    seg cs
    cmp bx,[user_handle]
    jne read_close_backup
    seg cs
    mov word ptr [user_handle],#$FFFF
read_close_backup:
    seg cs
    cmp bx,[backup_handle]
    jne read_close_done
    seg cs
    mov word ptr [backup_handle],#$FFFF
read_close_done:
    br chain
read_read:
    seg cs
    cmp bx,[user_handle]
    jne read_of_backup
    seg cs
    inc word ptr [user_reads]
    seg cs
    cmp word ptr [user_reads],#1
    jne read_fault
    br chain
read_fault:
    mov ax,#30
    stc
    sti
    retf #2
read_of_backup:
    seg cs
    cmp bx,[backup_handle]
    jne read_plain
    seg cs
    inc word ptr [backup_reads]
    seg cs
    cmp word ptr [backup_reads],#1
    jne read_plain
    pushf
    seg cs
    callf [old21]
    jc read_return
    or ax,ax
    jz read_opened
    push si
    mov si,dx
    xor byte ptr [si],#1
    pop si
    jmp read_opened
read_plain:
    br chain

user_name:
    .ascii "BRINDLEX.USR"
    .byte 0
backup_name:
    .ascii "BRINDLEX.OLD"
    .byte 0
opening:
    .byte 0
user_handle:
    .word $FFFF
user_reads:
    .word 0
backup_handle:
    .word $FFFF
backup_reads:
    .word 0

old21:
    .word 0,0
hook_mode:
    .word 0
#endasm
