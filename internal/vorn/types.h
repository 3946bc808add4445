// The names every role of the core shares.
#pragma once

#include <functional>
#include <memory>

#include "internal/config/config.h"

namespace vorn {

using ConfigPtr = std::shared_ptr<const config::Config>;
using Callback = std::function<void()>;

}  // namespace vorn
