/*
 * Defines the address provider; its callback reads no other provider, only the constant.
 */
#include "core/services/workstation/workstation_service_address.h"

namespace core {

const platform::Provider<QString> workstationServiceBaseUrlProvider{
    [](platform::Ref&) { return kWorkstationServiceDefaultBaseUrl; }};

}  // namespace core
