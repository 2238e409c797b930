// Counts as the run's messages say them: "2,400", thousands set apart by commas.
#ifndef TILECUT_THOUSANDS_H
#define TILECUT_THOUSANDS_H

#include <string>

std::string with_thousands(long long n);

#endif
