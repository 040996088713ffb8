// Umbrella header of the TLS and certificate layer: includes every public
// header of vesl.
#pragma once
#include "vesl_init.h"
#include "vesl_digest.h"
#include "vesl_objects.h"
#include "vesl_certs.h"
#include "vesl_tls.h"
#include "vesl_chain.h"
