#include "driver/kubernetes/describer.h"
