/* A command interpreter whose COPY makes an exact backup but leaves a
 * directory where the run set the earlier backup aside: the tests point
 * COMSPEC at it to show that the run reports a set-aside backup that it
 * cannot remove. */
#include <dos.h>
#include <stdio.h>

/* Makes the call that regs set up on a name in the data segment. */
static int call_dos(union REGS* regs)
{
    struct SREGS segments;
    segread(&segments);
    int86x(0x21, regs, regs, &segments);
    return regs->x.cflag;
}

int main(void)
{
    union REGS regs;
    FILE* in = fopen("BRINDLEX.USR", "rb");
    FILE* out = fopen("BRINDLEX.OLD", "wb");
    int c;
    if (in == NULL || out == NULL)
        return 1;
    while ((c = fgetc(in)) != EOF) {
        if (fputc(c, out) == EOF)
            return 1;
    }
    if (fclose(out) != 0)
        return 1;
    regs.x.ax = 0x4100; /* delete */
    regs.x.dx = (unsigned)"BRINDLEX.TMP";
    (void)call_dos(&regs); /* there only where there was an earlier backup */
    regs.x.ax = 0x3900;    /* make a directory */
    regs.x.dx = (unsigned)"BRINDLEX.TMP";
    return call_dos(&regs);
}
