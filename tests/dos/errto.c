/* Runs a command with its standard error in a file, which no DOS command
 * interpreter can redirect: "ERRTO FILE COMMAND..." creates FILE, makes it
 * handle 2, which a program passes on to the programs it starts, and hands
 * COMMAND to the command interpreter (COMSPEC). ERRORLEVEL 0 once the
 * interpreter has run, whatever the command did; 255 where FILE or the
 * interpreter failed. */
#include "dos_calls.h"

#include <dos.h>
#include <string.h>

static char command[128];

int main(int argc, char** argv)
{
    union REGS regs;
    struct SREGS segments;
    int handle;
    int i;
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
    return dos_system(command) == DosOk ? 0 : 255;
}
