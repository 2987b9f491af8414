#pragma once

#include <QEasingCurve>

// The timing curves of the screens' animations, as cubic Béziers.
namespace mr::animation {

// Slow start and end (0.42, 0, 0.58, 1).
QEasingCurve easeInOut();
// Fast start, slow end (0, 0, 0.58, 1).
QEasingCurve easeOut();

}  // namespace mr::animation
