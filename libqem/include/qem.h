// Umbrella header of the console's generic utilities: product information,
// generic requests and the XDR filters.
#pragma once

#include "qe_product.h"
#include "qe_xdr.h"
#include "qeb.h"
