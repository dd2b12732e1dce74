// The identifier of this computer as the service sees it (core/machine_id,
// which the capture helper program shares).
#pragma once

#include "core/machine_id.hpp"

namespace brindlex::platform {

using brindlex::machine_identifier;
using brindlex::machine_identifier_from;

}  // namespace brindlex::platform
