// The byte streams live with the stored bytes of an entry; this name stays
// for branches that still include it.
#pragma once

#include "blob/stream.h"
