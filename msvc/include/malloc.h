// SPDX-License-Identifier: MIT
// Stand-in for msvcrt's <malloc.h>: its declarations are in the <stdlib.h> stand-in.
#pragma once

#include <stdlib.h>
