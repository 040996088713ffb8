// Umbrella header of OIL: the writer and the reader with its parse contexts.
#pragma once

#include "qe_oil.h"
#include "qe_oil_parse.h"
#include "qe_xlate.h"
