// Umbrella header of the console object model: values, attributes, lists,
// objects, the live-object usage table and the ordered table.
#pragma once

#include "kbsortedtable.h"
#include "qe_error.h"
#include "qe_obj.h"
#include "qe_types.h"
#include "qe_usage.h"
