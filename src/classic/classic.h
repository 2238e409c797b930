// The classic run, `tilecut <PNG File> <Start_Index>`: 32 x 32 tiles of the
// picture in the display format, the key colour as empty space, and a
// duplicate search that compares each new tile with every tile on disk.
#ifndef TILECUT_CLASSIC_H
#define TILECUT_CLASSIC_H

// Runs the classic form with the command line as given; never returns.
[[noreturn]] void run_classic(int argc, char **argv);

#endif
