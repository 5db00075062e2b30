// The status item's padlock shield, drawn rather than loaded: an outlined
// shield with a padlock inside, or a filled shield with the padlock cut out.
#pragma once

#include <QIcon>
#include <QImage>

#include "app_platform.h"

namespace ferrowick::app {

// The shape alone as an alpha mask (black where it is drawn), `size` pixels square.
QImage ShieldMask(int size, bool filled);

// The icon for the status item. On macOS it is a template image that the
// menu bar tints; elsewhere, where panels tint nothing, the shape takes a
// mid-tone that reads on light and dark panels alike (grey, or blue when
// filled). Dimmed, it is drawn at a third of its opacity.
QIcon ShieldIcon(bool filled, bool dimmed, AppPlatform::Os os);

}  // namespace ferrowick::app
