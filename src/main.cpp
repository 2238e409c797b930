// The entry: picks the form of the command line and runs it.
#include <stdio.h>

#include <new>

#include "classic.h"
#include "options.h"
#include "sheet_run.h"
#include "unfinished_files.h"

int main(int argc, char **argv)
{
    if (!is_options_form(argc, argv))
        run_classic(argc, argv);
    try {
        options o = parse_options(argc, argv);
        return run_sheets(o);
    } catch (const std::bad_alloc &) {
        // Reading the command line, or ending a run on a failure, which
        // takes care of the rest itself.
        remove_unfinished_files();
        fputs("tilecut: out of memory\n", stderr);
        return 1;
    }
}
