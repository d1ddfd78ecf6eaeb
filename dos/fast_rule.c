#include "fast_rule.h"

#include "user_record.h"

/* The rule over count whole records; keep_mark is that of the first
 * record, in segment. */
void clear_blocks(unsigned segment, unsigned keep_mark, unsigned count, unsigned stride,
                  unsigned block_at, unsigned words, unsigned blanks);

/* The reset block is cleared a word at a time. */
typedef char BlockIsWords[sizeof(((struct UserRecord*)0)->reset_block) % 2 == 0 ? 1 : -1];

void reset_records(unsigned segment, unsigned offset, unsigned count)
{
    struct UserRecord layout;
    unsigned keep_at = (unsigned)(layout.keep_mark - (unsigned char*)&layout);
    clear_blocks(segment, offset + keep_at, count, RecordSize,
                 (unsigned)(layout.reset_block - layout.keep_mark), sizeof layout.reset_block / 2,
                 ' ' << 8 | ' ');
}

int same_near(const void* a, const void* b, unsigned count)
{
    return same_bytes(__get_ds(), (unsigned)a, __get_ds(), (unsigned)b, count);
}

/* clear_blocks, and same_bytes of fast_rule.h. */
/* clang-format off */
#asm
    .text
    .globl _clear_blocks
_clear_blocks:
    push bp
    mov bp,sp
    push si
    push di
    push es
    mov es,4[bp]
    cld
    mov dx,8[bp]
    or dx,dx
    jz cleared
    ; di: the first record's reset block; bx: from there back to its keep
    ; mark, as [bx+di] finds it
    mov di,6[bp]
    add di,12[bp]
    xor bx,bx
    sub bx,12[bp]
    mov ax,10[bp]
    seg cs
    mov [clear_stride],ax
    mov cx,14[bp]
    seg cs
    mov [clear_words],cx
    ; bp: from the end of one cleared block to the next block
    sub ax,cx
    sub ax,cx
    mov si,16[bp]
    mov bp,ax
    xor ax,ax
clear_next:
    seg es
    cmp si,[bx+di]
    je clear_kept
    seg cs
    mov cx,[clear_words]
    rep
    stosw
    add di,bp
    dec dx
    jnz clear_next
    jmp cleared
clear_kept:
    seg cs
    add di,[clear_stride]
    dec dx
    jnz clear_next
cleared:
    pop es
    pop di
    pop si
    pop bp
    ret
clear_stride:
    .word 0
clear_words:
    .word 0

    .globl _same_bytes
_same_bytes:
    push bp
    mov bp,sp
    push si
    push di
    push ds
    push es
    cld
    mov si,6[bp]
    mov es,8[bp]
    mov di,10[bp]
    mov cx,12[bp]
    mov ds,4[bp]
    shr cx,#1
    jnc same_words
    cmpsb
    jne differ
same_words:
    repe
    cmpsw
    jne differ
    mov ax,#1
    jmp compared
differ:
    xor ax,ax
compared:
    pop es
    pop ds
    pop di
    pop si
    pop bp
    ret
#endasm
