// The version compiled in. Alone in its file: the demo's "next version" of
// the launcher is the same program linked with this object built again under
// another number.

#include "app_config/app_config.hpp"

#ifndef TOLVAN_VERSION
#error "TOLVAN_VERSION must be defined by the build"
#endif

namespace tolvan::app_config {

std::string_view version() { return TOLVAN_VERSION; }

}  // namespace tolvan::app_config
