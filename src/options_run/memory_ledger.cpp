// The terms are added in the one order their message names them; each is
// at least 0, so that the saturated total is the same in any order.
#include "memory_ledger.h"

#include "memory_limit.h"
#include "run_error.h"

long long ledger_total(const memory_ledger &ledger)
{
    long long total = 0;
    // A new byte field has to be added to this list by hand, or the checks would not count it. The
    // flags are not consulted: a term that is set counts even where ledger_parts would leave it
    // out.
    for (long long term : {ledger.bands, ledger.search_pass, ledger.offset_sets, ledger.source,
                           ledger.block_map, ledger.wider_map, ledger.earlier_maps, ledger.marks,
                           ledger.earlier_marks, ledger.deferred, ledger.animations, ledger.tiles,
                           ledger.writers, ledger.preview_rows, ledger.atlas, ledger.tile_there})
        total = bytes_plus(total, term);
    return total;
}

std::string ledger_parts(const memory_ledger &ledger)
{
    std::string parts;
    // `parts` is empty only before the first term, so the comma goes in front of each later one
    // and none trails at the end.
    auto name = [&parts](const std::string &what, long long bytes) {
        parts += (parts.empty() ? "" : ", ") + what + " " + in_bytes(bytes);
    };
    // Tests the row count, not the bytes, since the text quotes it: bands of 0 bytes are still
    // named.
    if (ledger.band_rows > 0)
        name(formatted("two bands of %d rows and their blocks", ledger.band_rows), ledger.bands);
    if (ledger.searching) {
        name("its bands and the hashes of their rows", ledger.search_pass);
        name("the offsets' sets of tiles", ledger.offset_sets);
    }
    // `streamed` only picks the wording; the figure is `source` either way.
    if (ledger.source > 0)
        name(ledger.streamed ? "the PNG reader's rows" : "the picture as read and as RGBA",
             ledger.source);
    if (ledger.keeps_map)
        name("its block map", ledger.block_map);
    if (ledger.earlier_maps > 0)
        name("the maps of earlier sheets", ledger.earlier_maps);
    if (ledger.marks > 0)
        name("its preview's marks", ledger.marks);
    if (ledger.earlier_marks > 0)
        name("the preview marks of earlier sheets", ledger.earlier_marks);
    if (ledger.deferred > 0)
        name("what --max-tiles holds back", ledger.deferred);
    if (ledger.animations > 0)
        name("the changing blocks' animations and the map of them", ledger.animations);
    // These two have no condition, so even a ledger left at its defaults gives a text that is not
    // empty.
    name("the tiles so far", ledger.tiles);
    name("the writers' queue", ledger.writers);
    return parts;
}
