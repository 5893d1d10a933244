#pragma once
// The configurator window's own trace category, krv.config: what its boxes say of a failed link,
// and a settings file that is not used, with why. Its traces are off by default, as every krv.*
// category's; the warning about an unused settings file is shown.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcConfig)
