// Umbrella header of the portable runtime: includes every public header.
#pragma once
