#include "termination_cover.h"

#include <heightmap/core/output_file.h>

namespace heightmap_python {

namespace {

// Signal actions are the process's: so is the count of writes that share
// them. The GIL guards both.
int writesCovered = 0;
unsigned signalsTaken = 0;

} // namespace

TerminationCover::TerminationCover()
{
    if (writesCovered++ == 0) {
        signalsTaken = heightmap::removeOutputOnDefaultTerminationSignals();
    }
}

TerminationCover::~TerminationCover()
{
    if (--writesCovered == 0) {
        heightmap::restoreTerminationSignals(signalsTaken);
    }
}

} // namespace heightmap_python
