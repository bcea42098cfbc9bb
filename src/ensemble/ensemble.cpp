// Placeholder until the ensemble lands.
#include "ensemble/ensemble.h"
