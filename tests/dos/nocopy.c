/* A command interpreter that does nothing at all: the tests point COMSPEC at
 * it to show that the run notices when no backup was made. */
int main(void)
{
    return 0;
}
