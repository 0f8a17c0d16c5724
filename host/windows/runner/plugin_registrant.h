#ifndef RUNNER_PLUGIN_REGISTRANT_H_
#define RUNNER_PLUGIN_REGISTRANT_H_

#include "tessel_desktop.h"

namespace runner {

// Registers the eight native plugins with `engine`, in their fixed order.
void RegisterPlugins(TesselDesktopEngineRef engine);

}  // namespace runner

#endif  // RUNNER_PLUGIN_REGISTRANT_H_
