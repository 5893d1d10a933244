#pragma once
// The configurator window's own trace category, krv.config: what its boxes say of a failed link,
// and a settings file that is not used, with why. Off by default, as every krv.* category.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcConfig)
