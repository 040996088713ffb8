// Umbrella header of the authentication client library.
#pragma once

#include "axcalls.h"
#include "axcontext.h"
#include "axerrinfo.h"
#include "axrequest.h"
#include "axresults.h"
#include "server_response.h"
