// The options run: every sheet cut in turn into one tile set, each new tile
// written once as N.png in the output directory, a line per sheet.
#ifndef TILECUT_SHEET_RUN_H
#define TILECUT_SHEET_RUN_H

#include "options.h"

// Cuts o.sheets; returns the exit status (0), or ends the run with status 1
// and "tilecut: NAME: REASON" on standard error.
int run_sheets(const options &o);

#endif
