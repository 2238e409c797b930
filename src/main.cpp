// The entry: picks the form of the command line and runs it.
#include "classic.h"

int main(int argc, char **argv)
{
    run_classic(argc, argv);
}
