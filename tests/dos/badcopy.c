/* A command interpreter whose COPY makes a backup of the right length with
 * its last byte wrong: the tests point COMSPEC at it to show that the run
 * compares every byte of the copy, not only its length. */
#include <stdio.h>

int main(void)
{
    FILE* in = fopen("BRINDLEX.USR", "rb");
    FILE* out = fopen("BRINDLEX.OLD", "wb");
    int c;
    int next;
    if (in == NULL || out == NULL)
        return 1;
    c = fgetc(in);
    /* An empty user file gets a copy of one byte. */
    if (c == EOF)
        c = 0;
    while ((next = fgetc(in)) != EOF) {
        if (fputc(c, out) == EOF)
            return 1;
        c = next;
    }
    if (fputc(c ^ 0xFF, out) == EOF || fclose(out) != 0)
        return 1;
    return 0;
}
