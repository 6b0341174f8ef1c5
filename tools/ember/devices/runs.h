// The device verbs as the module runs them, with the options the tool parsed. Failures end the
// verb through ToolError, as in the tool.
#pragma once

#include "ember/device_verbs.h"

namespace ember::tool {

void runPlay(const PlayOptions& o);
void runLive(const LiveOptions& o);

}  // namespace ember::tool
