// The library needs at least one translation unit of its own; the code helpers are header-only.
#include <BrumeCore/FourCharCode.hpp>

static_assert(brume::fourCharCode("qmtr") == 0x716D7472u);
