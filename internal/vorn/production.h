// The build task.
#pragma once

#include "internal/platform/errors/errors.h"

namespace vorn {

struct Vorn;

// The build task: builds with the build section's settings and, when the
// output directory is not the page template's, renders the page into
// <outdir>/index.html and copies the template directory's other files
// there. With `report`, prints the size table (and, with the default
// layout, how to get a deployable page) on standard output.
Error BuildForProduction(Vorn& v, bool report);

}  // namespace vorn
