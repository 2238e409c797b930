// The entry: picks the form of the command line and runs it.
#include "classic.h"
#include "options.h"
#include "sheet_run.h"

int main(int argc, char **argv)
{
    if (!is_options_form(argc, argv))
        run_classic(argc, argv);
    options o = parse_options(argc, argv);
    return run_sheets(o);
}
