/*
 * Filters and sorts what an InputDeviceSource reports, working on a copy and leaving the source
 * untouched.
 */
#include "recording/InputDevice.h"

#include <QCollator>

#include <algorithm>

namespace mr {

QList<InputDevice> listInputDevices(InputDeviceSource& source) {
    const auto listed = source.inputDevices();
    if (!listed) return {};
    QList<InputDevice> devices;
    for (const InputDevice& device : *listed) {
        if (device.id == 0 || device.name.isEmpty()) continue;
        devices.append(device);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The stable sort keeps the source's order for names that compare equal, such as "USB Mic" and
    // "usb mic".
    std::stable_sort(devices.begin(), devices.end(), [&](const InputDevice& a, const InputDevice& b) {
        if (a.isDefault != b.isDefault) return a.isDefault;
        return collator.compare(a.name, b.name) < 0;
    });
    return devices;
}

}  // namespace mr
