// A command interpreter that does nothing at all: the Windows tests point
// COMSPEC at it to show that the run notices when no backup was made.
int main()
{
    return 0;
}
