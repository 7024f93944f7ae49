// The byte streams live with the stored bytes of an entry (blob/stream.h).
#pragma once

#include "blob/stream.h"
