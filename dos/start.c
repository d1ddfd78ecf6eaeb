/* The program's first instructions, linked before the C library's start-up,
 * which clears the BSS and puts the stack at the top of the memory DOS gave
 * without looking whether the program fits there: with too little, both land
 * on whatever lies above, and the C code runs on corrupted memory.
 *
 * So before any C code, BSS or stack is used, the data segment's image, its
 * BSS and the stack that the run keeps free (StackBytes and the 512 bytes
 * that sbrk keeps, in dos_run.c) must end below the top of memory that the
 * PSP gives (its word at offset 2). If they do not, the program ends with
 * "Read Error!" and ERRORLEVEL 3, touching nothing. Where standard output is
 * a disk file, with a run file's size, date and time, it may be that run
 * file, whose bytes there is no memory to compare: nothing is written, and
 * the status is 9, as the run itself has it.
 */
#include "outcomes.h"

/* Read here before the C library has started: initialised data is in the
 * program's image, which DOS loaded whole. */
const char* const StartRunFiles[] = {UserFileName, BackupName, NewName, ScratchName, 0};

/* clang-format off */
#asm
    .text
    .globl start_check
start_check:
    cld
    mov ax,cs
    add ax,#__segoff
    mov bx,ax
    ; paragraphs from the data segment to the end of what must fit
    mov dx,#__end
    add dx,#5120
    jc no_room
    add dx,#15
    jc no_room
    mov cl,#4
    shr dx,cl
    add ax,dx
    jc no_room
    cmp ax,[2]
    ja no_room
    br ___cstartup

say:
    push cs
    pop ds
    mov ah,#$40
    mov bx,#1
    mov cx,#message_end-message
    mov dx,#message
    int $21
    mov ax,#$4C03
    int $21
unsure:
    mov ax,#$4C09
    int $21

no_room:
    mov ds,bx
    ; standard output: a device, or a file that cannot be asked, gets the
    ; message
    mov ax,#$4400
    mov bx,#1
    int $21
    jc say
    test dl,#$80
    jnz say
    ; its size, the pointer put back, and its date and time
    mov ax,#$4201
    xor cx,cx
    xor dx,dx
    int $21
    jc unsure
    push dx
    push ax
    mov ax,#$4202
    xor cx,cx
    xor dx,dx
    int $21
    pop si
    pop di
    jc unsure
    seg cs
    mov [out_size],ax
    seg cs
    mov [out_size+2],dx
    mov ax,#$4200
    mov cx,di
    mov dx,si
    int $21
    jc unsure
    mov ax,#$5700
    int $21
    jc unsure
    seg cs
    mov [out_date],dx
    seg cs
    mov [out_time],cx
    mov si,#_StartRunFiles
next_name:
    lodsw
    or ax,ax
    jz say
    mov dx,ax
    mov ax,#$3D00
    int $21
    jnc opened
    cmp ax,#2
    je next_name
    cmp ax,#3
    je next_name
    ; a directory at the name is no file that the output could be
    mov ax,#$4300
    int $21
    jc unsure
    test cl,#$18
    jnz next_name
    jmp unsure
opened:
    mov bx,ax
    mov ax,#$4202
    xor cx,cx
    xor dx,dx
    int $21
    jc close_unsure
    seg cs
    cmp ax,[out_size]
    jne close_next
    seg cs
    cmp dx,[out_size+2]
    jne close_next
    mov ax,#$5700
    int $21
    jc close_unsure
    seg cs
    cmp dx,[out_date]
    jne close_next
    seg cs
    cmp cx,[out_time]
    jne close_next
close_unsure:
    mov ah,#$3E
    int $21
    br unsure
close_next:
    mov ah,#$3E
    int $21
    br next_name

message:
    .ascii "Read Error!"
    .byte 13,10,13,10
message_end:
out_size:
    .word 0,0
out_date:
    .word 0
out_time:
    .word 0
    ; what the compiler puts after this, the names above, is data
    .data
#endasm
