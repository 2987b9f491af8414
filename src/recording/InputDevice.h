#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <expected>
#include <vector>

namespace mr {

// One microphone the user can pick. `id` is stable for a device across plug-ins
// and never 0 for a listed device (0 selects the system default).
struct InputDevice {
    uint32_t id = 0;
    QString name;
    bool isDefault = false;

    bool operator==(const InputDevice&) const = default;
};

// Where the recorder lists microphones from: the sound server's sources
// without monitors, with their default flag, in the server's order.
class InputDeviceSource {
public:
    virtual ~InputDeviceSource() = default;
    // Absent (an error text) when the list cannot be read.
    virtual std::expected<std::vector<InputDevice>, QString> inputDevices() = 0;
};

// The source's devices without those that have no id or no name, the default
// first, then by name (localized, case-insensitive). Empty when the list
// cannot be read.
QList<InputDevice> listInputDevices(InputDeviceSource& source);

}  // namespace mr

Q_DECLARE_METATYPE(mr::InputDevice)
