#pragma once

// Everything of the provider container in one include.

#include "platform/providers/async_notifier.h"
#include "platform/providers/async_value.h"
#include "platform/providers/family.h"
#include "platform/providers/future_provider.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"
#include "platform/providers/provider_core.h"
#include "platform/providers/provider_reader.h"
#include "platform/providers/provider_scope.h"
