// zlib streams made by hand for the tests, with code sets no encoder
// writes: one dynamic block whose literal/length and distance code lengths
// the test chooses.
#ifndef TILECUT_TESTS_DEFLATE_BLOCKS_H
#define TILECUT_TESTS_DEFLATE_BLOCKS_H

#include <string>
#include <vector>

// A zlib stream of one dynamic block holding `data` as literals, then the
// end of the block, then the Adler-32 of `data`. `literal_lengths` gives
// the code length of each literal/length code from 0 on (at least 257: the
// literals and the end of the block, which must have codes), and
// `distance_lengths` each distance code's (at least one). The code lengths
// are written with a code-length code of 4 bits each for 0 to 15.
std::string one_dynamic_block(const std::string &data, const std::vector<int> &literal_lengths,
                              const std::vector<int> &distance_lengths);

// Code lengths that make a complete literal/length code: literals 0 to
// 254 in 8 bits, literal 255 and the end of the block in 9. With
// `incomplete`, the end of the block takes 10, which leaves a code unused.
std::vector<int> literal_lengths_for(bool incomplete);

#endif
